#!/usr/bin/env bash
# WeChat Pay checkout over HTTP, 16 at once, beside the payment stand-in's round trip by curl.
#   bench/paid/run.sh [checkouts per client]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_paid_checkout >/dev/null
"$build/tests/paid/bench_paid_checkout" "${1:-50}"
