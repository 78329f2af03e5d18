#!/usr/bin/env bash
# Many connections at once, run by hand: from many loopback source addresses (127.0.0.0/8), held
# idle (keep-alive connections and websockets: memory and threads per connection), and loaded
# (the token-checked JSON route at 1,024 connections beside nginx serving the same bytes; refused
# connections counted); then presence after 5,000 websocket disconnects. Prints, asserts nothing.
#   bash bench/http/hold.sh [build-folder]     (needs nginx, sqlite3, python3)
#   KEEPALIVE=1000 WEBSOCKETS=10000 CONNS=1024 SECS=10
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx sqlite3 python3 curl; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
cmake --build "$build" -j"${JOBS:-4}" --target bench_http_hold bench_ws_presence >/dev/null
client="$build/tests/http/bench_http_hold"
keepalive="${KEEPALIVE:-1000}" websockets="${WEBSOCKETS:-10000}" conns="${CONNS:-1024}" secs="${SECS:-10}"

ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-hold.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
# Room for every held connection; each client address holds one.
printf 'port: "%s"\npasswordkey: %s\nmax_connections: 16384\n' "$port" "$key" > "$work/home/conf/config.yaml"
DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" > "$work/dravo.log" 2>&1 &
dravo_pid=$!
pids+=("$dravo_pid")
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null

# Users 2..: 64 websockets of one user and 16 of one device are allowed, so each user gets 4
# devices; tokens for user 1's device "bench" first, then one per (user, device).
users=$(( (websockets + 63) / 64 ))
python3 - "$work/home/data/dravo.db" "$users" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0)")
for u in range(2, 2 + int(sys.argv[2])):
    db.execute("insert into dravo_users (id,username,email,status) values (?,?,?,1)", (u, f"u{u}", f"u{u}@bench"))
    for d in range(4):
        db.execute("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (?,?,0,'b','web','linux',0)", (u, f"d{d}"))
db.commit()
PY
python3 - "$key" "$users" > "$work/tokens" <<'PY'
import base64, hashlib, hmac, json, sys, time
key = sys.argv[1].encode()
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
def token(uid, device):
    head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b(json.dumps({"id": str(uid), "fzid": "", "device": device, "exp": now + 86400, "orig_iat": now}).encode())
    sig = b(hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest())
    return f"{head}.{body}.{sig}"
print(token(1, "bench"))
for u in range(2, 2 + int(sys.argv[2])):
    for d in range(4):
        print(token(u, f"d{d}"))
PY
token="$(head -1 "$work/tokens")"
tail -n +2 "$work/tokens" > "$work/ws-tokens"

echo "machine: $(nproc) cores, shared with whatever else runs now"
echo "== held: $keepalive keep-alive connections, then $websockets websockets"
"$client" hold "$port" "$dravo_pid" "$keepalive" "$websockets" "$work/ws-tokens" || true

# nginx serving the route's reply, as in bench/http/run.sh.
mkdir -p "$work/www"
curl -s -X POST "http://127.0.0.1:$port/api/device/getdevicelist" -H "Authorization: Bearer $token" > "$work/www/list.json"
nport="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
worker_rlimit_nofile 16384;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $work/www;
    location = /list { default_type application/json; try_files /list.json =404; }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")
echo "== the token-checked JSON route at $conns connections, one client address each, ${secs}s"
printf '  dravo: '; "$client" load "$port" "$conns" "$secs" /api/device/getdevicelist "$token"
printf '  nginx: '; "$client" load "$nport" "$conns" "$secs" /list
echo "  server threads after the load: $(awk '/^Threads:/ {print $2}' /proc/$dravo_pid/status)"
echo "== presence after 5,000 disconnects (the hub alone)"
"$build/bench/ws/bench_ws_presence" 5000 2>/dev/null
