#!/usr/bin/env bash
# The download-node benchmarks, in one run: one report of 10,000 stored entries registered by the
# supervisor beside sqlite3 inserting the same rows in one transaction, and 1,000 Pause commands
# beside python3-grpcio making the same calls to the same node stand-in. Prints the ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target bench_aria2list >/dev/null
"$build/tests/aria2list/bench_aria2list" "${BENCH_ENTRIES:-10000}" "${BENCH_CALLS:-1000}" "$root/bench/aria2list/pause_client.py"
