#!/bin/sh
# Builds and runs the presence benchmarks: how soon a new connection's "online" reaches a listener
# after N connections ended at once (the hub alone, in-process), then the same end to end through
# the server's loop and real sockets (N opened, M closed at once).
#   bench/ws/presence.sh [connections] [closing]
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
cmake --build "$BUILD" -j"${JOBS:-4}" --target bench_ws_presence bench_ws_presence_server
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$BUILD/bench/ws/bench_ws_presence" "${2:-5000}"
exec "$BUILD/bench/ws/bench_ws_presence_server" --connections "${1:-10000}" --closing "${2:-5000}"
