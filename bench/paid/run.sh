#!/usr/bin/env bash
# Paid services benchmarks, one run each:
#   bench/paid/run.sh [checkouts per client]   WeChat Pay checkout over HTTP, 16 at once, beside
#                                              the payment stand-in's round trip by curl
#   bench/paid/run.sh cdkey                    10,000 redeem codes in one request beside sqlite3
#   bench/paid/run.sh notify                   1,000 Alipay notifications of distinct orders, 32 at
#                                              once, beside openssl dgst -verify on the same bodies
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
if [ "${1:-}" = notify ]; then
  cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_paid_notify >/dev/null
  "$build/tests/paid/bench_paid_notify"
  exit
fi
if [ "${1:-}" = cdkey ]; then
  cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_paid_cdkey >/dev/null
  "$build/tests/paid/bench_paid_cdkey"
  exit
fi
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_paid_checkout >/dev/null
"$build/tests/paid/bench_paid_checkout" "${1:-50}"
