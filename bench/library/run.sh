#!/usr/bin/env bash
# Team libraries: a folder of 100,000 entries listed in pages of 100 beside the same query on
# SQLite directly, and renaming a folder of 10,000 files on an S3 library beside rclone moving the
# prefix on moto server-side. Prints the figures and ratios.
#   bench/library/run.sh [entries] [pages] [files]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_library >/dev/null
"$build/tests/library/bench_library" "${1:-100000}" "${2:-300}" "${3:-10000}"
