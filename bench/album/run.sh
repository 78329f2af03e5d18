#!/usr/bin/env bash
# Album backup beside the personal upload, instant upload and Apache mod_dav_fs, and first album
# thumbnails beside vipsthumbnail, in one run.
#   bench/album/run.sh [photos] [pictures]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_album >/dev/null
"$build/tests/album/bench_album" "${1:-10000}" "${2:-1000}"
