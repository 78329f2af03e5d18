#!/usr/bin/env bash
# Image hosting beside the personal upload and nginx, in one run: PICTURES pictures of 200 KiB
# through start, chunk and completion of both roads, then /tc/ of a 1 MiB local picture at 64
# connections (wrk, SECS seconds) beside nginx serving the same file.
#   bench/tuchuang/run.sh [pictures] [seconds]     (needs wrk, nginx, sqlite3)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
for p in wrk nginx sqlite3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_tuchuang >/dev/null
"$build/tests/tuchuang/bench_tuchuang" "${1:-1000}" "${2:-10}"
