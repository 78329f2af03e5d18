#!/usr/bin/env bash
# 10,000 small files through instant upload over HTTP, beside sqlite3 running the statements the
# server ran for them on a copy of the database, and beside sqlite3 writing the rows alone.
#   bench/upload/run_instant.sh [files]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_instant bench_sqlcount >/dev/null
"$build/tests/upload/bench_instant" "${1:-10000}"
