#!/usr/bin/env bash
# Whole-file SHA-1 throughput of our helper against openssl dgst -sha1 and sha1sum on the same
# file, run by hand.
#   bash bench/sha1/run.sh            (BENCH_SIZE_MB=1024, ROUNDS=3, BUILD_DIR=build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
size_mb="${BENCH_SIZE_MB:-1024}"
rounds="${ROUNDS:-3}"
for p in sha1sum openssl; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j6 --target bench_sha1 >/dev/null
work="$(mktemp -d /tmp/dravo-bench-sha1.XXXXXX)"
trap 'rm -rf "$work"' EXIT
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/data"
cat "$work/data" > /dev/null   # both sides read from the page cache
"$build/tests/core/bench_sha1" "$work/data" "$rounds"
