#!/bin/sh
# Builds and runs the presence benchmark: how soon a new connection's "online" reaches a listener
# after N connections ended at once.   bench/ws/presence.sh [connections]
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
cmake --build "$BUILD" -j"${JOBS:-4}" --target bench_ws_presence
exec "$BUILD/bench/ws/bench_ws_presence" "$@"
