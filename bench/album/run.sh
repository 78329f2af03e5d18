#!/usr/bin/env bash
# Album backup beside the personal upload, instant upload and Apache mod_dav_fs, and first album
# thumbnails beside vipsthumbnail, in one run.
#   bench/album/run.sh [photos] [pictures]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# The reference server; the bench starts its own instance on a free port.
if [ ! -x /usr/sbin/apache2 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends apache2 >/dev/null
  systemctl disable --now apache2 >/dev/null 2>&1 || true
fi
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_album >/dev/null
"$build/tests/album/bench_album" "${1:-10000}" "${2:-1000}"
