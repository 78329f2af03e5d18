#!/usr/bin/env bash
# Listing a folder of 100,000 entries in pages of 100: our server over HTTP beside the same query
# on the SQLite file directly. Prints p50/p99 of both and their ratio (server / direct).
#   bench/files/run.sh [entries] [pages]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_listing >/dev/null
"$build/tests/files/bench_listing" "${1:-100000}" "${2:-300}"
