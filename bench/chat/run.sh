#!/bin/sh
# Builds and runs the chat relay benchmark against the build's own server:
#   bench/chat/run.sh [--pairs 100] [--messages 10000]
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
cmake --build "$BUILD" --target dravo bench_chat_relay
ulimit -n 65536 2>/dev/null || true
exec "$BUILD/bench/chat/bench_chat_relay" "$@"
