#!/usr/bin/env bash
# The tree's changes under load: 20 clients rename, move and trash 5,000 files of a local drive,
# on this build's server beside a reference build of the server (by default the lead's tree's,
# /work/main/build/dravo, or REFERENCE=<path to a dravo>). Prints requests per second, p50/p99 and
# the ratio of each phase.
#   bench/tree/run.sh [entries] [clients]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
reference="${REFERENCE:-/work/main/build/dravo}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target dravo bench_tree >/dev/null
"$build/tests/files/bench_tree" "$reference" "${1:-5000}" "${2:-20}"
