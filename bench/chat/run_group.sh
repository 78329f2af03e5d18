#!/bin/sh
# Builds and runs the group chat benchmark against the build's own server:
#   bench/chat/run_group.sh [--members 1000] [--messages 1000] [--window 16]
set -e
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
cmake --build "$BUILD" --target dravo bench_chat_group
ulimit -n 65536 2>/dev/null || true
exec "$BUILD/bench/chat/bench_chat_group" "$@"
