#!/usr/bin/env bash
# Runs the browser tests. Installs their packages from the lock file when needed
# and builds the browser application when it is missing or stale. DRAVO_BIN names
# the server binary (default build/dravo). DRAVO_E2E_SETUP=1 only installs the packages and
# builds the application (the shared step; the two runs then go side by side).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [ "${DRAVO_E2E_SETUP:-}" = 1 ]; then
  bash "$root/scripts/build-web.sh"
  exit 0
fi
if [ -z "${DRAVO_E2E_NETNS:-}" ]; then
  # The server listens on every interface. The tests, the browser and the server
  # therefore run in a network namespace of their own that has only loopback.
  if ! unshare --net true 2>/dev/null; then
    echo "e2e: cannot make a network namespace (unshare --net, needs root); not starting the server on every interface" >&2
    exit 1
  fi
  exec unshare --net env DRAVO_E2E_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$here/run.sh" "$@"
fi
# The test files to run are the arguments (default: the application's first screens).
if [ "$#" -eq 0 ]; then set -- app.test.mjs; fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
