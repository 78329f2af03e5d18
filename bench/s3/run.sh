#!/usr/bin/env bash
# Multipart upload and download of a large file (1 GiB unless BENCH_SIZE_MB says otherwise)
# through our S3 client and through `aws s3 cp`, both against moto_server on loopback.
# Prints the throughput of each and the ratio (ours / aws; above 1 means we are faster).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build-objstore}"
size_mb="${BENCH_SIZE_MB:-1024}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j6 --target bench_s3 >/dev/null
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
moto_server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
moto=$!
trap 'kill "$moto" 2>/dev/null; wait "$moto" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.2
done
curl -s -X PUT "http://127.0.0.1:$port/bench" >/dev/null
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/data.bin"
AWS_BIN="$(command -v aws)" "$build/tests/objstore/bench_s3" "127.0.0.1:$port" bench "$work/data.bin" "${BENCH_PART_MB:-8}" "${BENCH_WORKERS:-8}"
