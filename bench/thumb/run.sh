#!/usr/bin/env bash
# Builds the thumbnail benchmark and runs it: the built-in scaler against vipsthumbnail on the
# same generated pictures. Usage: bench/thumb/run.sh [count] [build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
count="${1:-100}"
# A Release tree of its own, inside the checkout's build folder.
build="${2:-$here/build/bench-thumb}"
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is not installed (libvips-tools)"; exit 1; }
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-3}" --target bench_thumb >/dev/null
"$build/tests/bench_thumb/bench_thumb" "$count"
