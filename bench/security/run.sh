#!/usr/bin/env bash
# Security figures, run by hand on a release build of the server:
#   1. bench_security_burst with the cache in memory, then on a Redis of its own: the answers judged
#      of 200 wrong passwords for one account sent together; resident memory and threads at the
#      peak of 300 wrong sign-ins sent together (from one address, then from 300) and 10 s after;
#      the slowest ordinary request during them; 1,000 WebDAV requests with a drawn password and
#      with a chosen one (ratio);
#   2. heads.py against a fresh server: request lines and heads that are no plain HTTP/1.1, on
#      both readers of request heads.
# Prints the load beside them.
#   bash bench/security/run.sh [build-folder]     (needs redis-server, curl, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
dravo="$build/dravo"
ninja -C "$build" dravo bench_security_burst >/dev/null
bench="$build/tests/accounts/bench_security_burst"
# The bench starts the server it finds first on PATH: this build's.
export PATH="$build:$PATH"
for p in redis-server curl python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done

work="$(mktemp -d /tmp/dravo-bench-security.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== cache in memory"
"$bench"

echo "== cache on Redis"
rport="$(free_port)"
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" > "$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$rport"
"$bench" "127.0.0.1:$rport"

echo "== request heads"
port="$(free_port)"
mkdir -p "$work/home/conf"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 exec "$dravo" > "$work/dravo.log" 2>&1) &
pids+=($!)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"admin123"}' >/dev/null
python3 "$here/heads.py" "127.0.0.1:$port"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
