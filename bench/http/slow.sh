#!/usr/bin/env bash
# A flood of slow clients, run by hand: CONNS connections from ADDRESSES client addresses send
# their heads a byte at a time for SECS seconds while a normal client asks the signed-in user's
# rights ten times a second; prints the server's threads and how the normal client was answered,
# and the same flood against nginx serving the same bytes (its figure of threads is its master's).
#   bash bench/http/slow.sh [build-folder]     (needs nginx, sqlite3, python3, curl; DRAVO=path runs another executable)
#   CONNS=1000 ADDRESSES=20 SECS=20
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx sqlite3 python3 curl; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
conns="${CONNS:-1000}" addresses="${ADDRESSES:-20}" secs="${SECS:-20}"
cmake --build "$build" -j"${JOBS:-3}" --target bench_http_hold >/dev/null
client="$build/tests/http/bench_http_hold"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-slow.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" > "$work/dravo.log" 2>&1 &
pids+=($!)
dravo_pid=$!
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
sqlite3 "$work/home/data/dravo.db" \
  "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0)"
token="$(python3 - "$key" <<'PY'
import base64, hashlib, hmac, json, sys, time
key = sys.argv[1].encode()
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b(json.dumps({"id": "1", "fzid": "", "device": "bench", "exp": now + 86400, "orig_iat": now}).encode())
sig = b(hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
)"
mkdir -p "$work/www"
curl -s -X POST "http://127.0.0.1:$port/api/file/getauth" -H "Authorization: Bearer $token" > "$work/www/auth.json"
nport="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /auth { default_type application/json; try_files /auth.json =404; }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $conns slow clients from $addresses addresses, ${secs} s"
echo "dravo (the signed-in user's rights):"
"$client" slow "$port" "$dravo_pid" "$conns" "$addresses" "$secs" /api/file/getauth "$token" | sed 's/^/  /'
echo "nginx (the same bytes as a file):"
"$client" slow "$nport" "$(cat "$work/nginx.pid")" "$conns" "$addresses" "$secs" /auth | sed 's/^/  /'
