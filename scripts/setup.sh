#!/usr/bin/env bash
# Installs the Debian packages that building ("build") or testing ("test") needs.
# Quick when everything is already present; safe to run again.
set -euo pipefail
want="${1:-build}"
build_pkgs=(build-essential cmake ninja-build ccache pkg-config git
  libpoco-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev
  libvips-dev libzip-dev libhiredis-dev libsqlite3-dev libmariadb-dev
  libargon2-dev libgtest-dev libgmock-dev libqrencode-dev libgd-dev liboath-dev libldap-dev libzbar-dev
  libmd4c-dev libmd4c-html0-dev libmstch-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)
test_pkgs=(redis-server mariadb-server ffmpeg libvips-tools wrk nginx libnginx-mod-http-dav-ext chromium curl python3 sqlite3 aria2 slapd ldap-utils openssl litmus rclone cadaver davfs2 cmark-gfm python3-grpcio)
pkgs=("${build_pkgs[@]}")
[ "$want" = test ] && pkgs+=("${test_pkgs[@]}")
# Node.js comes from Debian only when the machine has none; an existing npm is kept as it is.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
