#!/bin/sh
# Builds and runs the websocket fan-out benchmark. Extra arguments go to the program:
#   --clients 1000 --per-user 4 --notices 5000 --broadcasts 50 --payload 200
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-ws}
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target bench_ws_fanout
# Every client holds a socket on each side, and every server connection two tasks.
ulimit -n 65536 2>/dev/null || true
exec "$BUILD/bench/ws/bench_ws_fanout" "$@"
