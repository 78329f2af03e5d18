#!/usr/bin/env bash
# Builds the browser application (web/) into assets/assets/, which the server
# embeds. Installs the packages from the lock file only when they are missing or
# older than the lock file, and rebuilds only when a source is newer than the
# last build, so a second run with nothing changed returns at once.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
web="$root/web"
out="$root/assets/assets"
installed="$web/node_modules/.package-lock.json"
built="$web/node_modules/.dravo-web-built"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-web: $tool is missing (scripts/setup.sh installs nodejs and npm)" >&2
    exit 1
  fi
done

node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  echo "build-web: node $(node --version) is too old, 18 or newer is needed" >&2
  exit 1
fi

cd "$web"

# npm ci writes node_modules/.package-lock.json; an older one means the lock
# file changed since the last install.
if [ ! -f "$installed" ] || [ package-lock.json -nt "$installed" ]; then
  echo "build-web: installing packages from package-lock.json"
  npm ci --no-audit --no-fund --loglevel=error
  rm -f "$built"
fi

need_build=0
if [ ! -f "$built" ] || [ ! -f "$out/index.js" ] || [ ! -f "$out/share.js" ] || [ ! -f "$out/thirdapp.js" ] || [ ! -f "$out/wiki.js" ]; then
  need_build=1
elif [ -n "$(find src vite.config.js package.json package-lock.json -newer "$built" -print -quit)" ]; then
  need_build=1
fi

if [ "$need_build" = 1 ]; then
  echo "build-web: building into assets/assets/"
  npm run build --silent
  for f in index.js index.css share.js share.css thirdapp.js thirdapp.css wiki.js wiki.css github-markdown-light.css; do
    if [ ! -f "$out/$f" ]; then
      echo "build-web: the build did not produce assets/assets/$f" >&2
      exit 1
    fi
  done
  touch "$built"
else
  echo "build-web: assets/assets/ is up to date"
fi

# The phone preview page loads jQuery under its versioned name; the file comes from the
# installed package, copied only when it differs so the embedded copy is not rebuilt for nothing.
jquery_src="$web/node_modules/jquery/dist/jquery.min.js"
jquery_dst="$root/assets/docs/static/js/jquery.3.6.0.js"
if [ "$(node -p 'require("./node_modules/jquery/package.json").version')" != "3.6.0" ]; then
  echo "build-web: the installed jquery is not 3.6.0" >&2
  exit 1
fi
if ! cmp -s "$jquery_src" "$jquery_dst"; then
  mkdir -p "$(dirname "$jquery_dst")"
  cp "$jquery_src" "$jquery_dst"
fi
