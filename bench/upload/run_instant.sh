#!/usr/bin/env bash
# 10,000 small files through instant upload over HTTP, beside sqlite3 writing the same rows.
#   bench/upload/run_instant.sh [files]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_instant >/dev/null
"$build/tests/upload/bench_instant" "${1:-10000}"
