#!/usr/bin/env bash
# Streamed answers through the server beside the language-model stand-in read directly, run by
# hand: 100 answers of 500 pieces in turn (first and last piece, p50/p99, the added latency),
# then 200 streams at once.
#   bash bench/llm/run.sh [build-folder] [answers] [streams]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
cmake --build "$build" --target bench_llm_stream dravo >/dev/null
"$build/tests/llm/bench_llm_stream" "${2:-100}" "${3:-200}"
