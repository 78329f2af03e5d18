#!/usr/bin/env bash
# The sync client's upload road: 1,000 files of 64 KiB through start, chunk and completion beside
# Apache mod_dav_fs taking them by PUT on loopback, and 1 GiB in 5 MiB chunks beside dd, in one run.
#   bench/sync/run.sh [files] [size_mib]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# The reference server; the bench starts its own instance on a free port, never the packaged one.
if [ ! -x /usr/sbin/apache2 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends apache2 >/dev/null
  systemctl disable --now apache2 >/dev/null 2>&1 || true
fi
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_sync >/dev/null
"$build/tests/sync/bench_sync" "${1:-1000}" "${2:-1024}"
