#!/usr/bin/env bash
# Document pages: the phone page of a 1 MiB markdown file (p50, p99) beside the cmark-gfm program
# with the same extensions on the file, and the start page of a site of 50 folders x 40 pages
# beside its menu queries on the SQLite file directly. Prints the figures and ratios.
#   bench/docs/run.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_docs >/dev/null
"$build/tests/docs/bench_docs" "${1:-200}"
