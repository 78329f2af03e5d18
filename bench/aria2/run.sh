#!/usr/bin/env bash
# A large file (1 GiB unless BENCH_SIZE_MB says otherwise) served by nginx, fetched through the
# local download engine into a local drive and into an S3 drive on moto_server, beside aria2c
# with sha1sum and mv, and aria2c with `aws s3 cp`. Prints MiB/s and the ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
size_mb="${BENCH_SIZE_MB:-1024}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j4 --target bench_aria2 >/dev/null
work="$(mktemp -d)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port="$(free_port)"
moto_port="$(free_port)"
mkdir -p "$work/www" "$work/nginx"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/data.bin"
# nginx workers run as an unprivileged user.
chmod 755 "$work" "$work/www" && chmod 644 "$work/www/data.bin"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" &
nginx_pid=$!
moto_server -H 127.0.0.1 -p "$moto_port" >"$work/moto.log" 2>&1 &
moto_pid=$!
trap 'kill "$nginx_pid" "$moto_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$moto_port/" && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.2
done
curl -s -X PUT "http://127.0.0.1:$moto_port/bench" >/dev/null
"$build/tests/aria2/bench_aria2" "http://127.0.0.1:$nginx_port/data.bin" "$((size_mb * 1024 * 1024))" \
  "127.0.0.1:$moto_port" bench "$(command -v aws)"
