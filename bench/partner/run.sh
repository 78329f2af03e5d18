#!/usr/bin/env bash
# The partner list of a 100,000-entry folder in pages of 100 beside /api/file/list on the same
# folder, and the partner session check beside /api/checktoken; p50/p99 of each and the ratios.
#   bench/partner/run.sh [entries] [requests]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_partner >/dev/null
"$build/tests/partner/bench_partner" "${1:-100000}" "${2:-300}"
