#!/usr/bin/env bash
# Offline-download requests over HTTP, in one run: one add of 1,000 addresses against the same
# 1,000 aria2.addUri calls sent straight to the daemon (the server's cost per download printed),
# and list pages over 10,000 rows (p50/p99).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target bench_aria2api dravo >/dev/null
"$build/tests/aria2api/bench_aria2api" "${BENCH_ADDRESSES:-1000}" "${BENCH_ROWS:-10000}"
