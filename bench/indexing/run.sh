#!/usr/bin/env bash
# The first scan and the rescan of a local drive against find | openssl dgst -sha1 and find | wc -l.
#   bench/indexing/run.sh [files] [folders]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_scan >/dev/null
"$build/tests/files/bench_scan" "${1:-100000}" "${2:-1000}"
