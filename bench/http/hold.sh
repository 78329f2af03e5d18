#!/usr/bin/env bash
# Many connections at once, run by hand: from many loopback source addresses (127.0.0.0/8), held
# idle (keep-alive connections and websockets: memory and threads per connection), and loaded
# (the token-checked JSON route at 1,024 connections; refused connections counted); then presence
# after 5,000 websocket disconnects. Each figure of this build beside the server before the epoll
# loop (built from PREV_REV in PREV_SRC, once) and nginx serving the same bytes, in one run.
# Prints, asserts nothing.
#   bash bench/http/hold.sh [build-folder]     (needs nginx, sqlite3, python3, curl)
#   KEEPALIVE=1000 WEBSOCKETS=10000 CONNS=1024 SECS=10
#   PREV_KEEPALIVE=1000 PREV_WEBSOCKETS=1000: what the previous server is asked to hold (it takes
#   a thread per connection and two per websocket: tens of thousands would exhaust the machine)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx sqlite3 python3 curl; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
cmake --build "$build" -j"${JOBS:-3}" --target bench_http_hold bench_ws_presence >/dev/null
client="$build/tests/http/bench_http_hold"
keepalive="${KEEPALIVE:-1000}" websockets="${WEBSOCKETS:-10000}" conns="${CONNS:-1024}" secs="${SECS:-10}"
prev_keepalive="${PREV_KEEPALIVE:-1000}" prev_websockets="${PREV_WEBSOCKETS:-1000}"

# The previous server: the commit before the one that brought the loop's socket interface. Its
# tree is unpacked inside the build folder (the same layout, so the compiler cache serves what is
# unchanged) and built once.
prev_rev="${PREV_REV:-$(git -C "$root" log --format=%H --diff-filter=A -1 -- src/router/socket_loop.h)^}"
prev_src="${PREV_SRC:-$build/prev}"
if [ ! -x "$prev_src/build/dravo" ]; then
  echo "building the previous server ($(git -C "$root" log --format='%h %s' -1 "$prev_rev")) in $prev_src"
  mkdir -p "$prev_src"
  git -C "$root" archive "$prev_rev" | tar -x -C "$prev_src"
  [ -d "$root/assets/assets" ] && cp -r "$root/assets/assets" "$prev_src/assets/"
  cmake -S "$prev_src" -B "$prev_src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$prev_src/build" -j"${JOBS:-3}" --target dravo bench_ws_presence >/dev/null
prev="$prev_src/build/dravo"

ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-hold.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Starts a server NAME from BINARY, installed, with users for WEBSOCKETS websockets; sets
# port[NAME], pid[NAME], and writes $work/NAME/token (user 1) and $work/NAME/ws-tokens.
declare -A port pid
serve() {
local name="$1" bin="$2" ws="$3"
local home="$work/$name/home"
mkdir -p "$home/conf"
port[$name]="$(free_port)"
local key
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
# Room for every held connection; each client address holds one.
printf 'port: "%s"\npasswordkey: %s\nmax_connections: 16384\n' "${port[$name]}" "$key" > "$home/conf/config.yaml"
DRAVO_HOME="$home" DRAVO_LISTEN_HOST=127.0.0.1 "$bin" > "$work/$name/dravo.log" 2>&1 &
pid[$name]=$!
pids+=("${pid[$name]}")
wait_port "${port[$name]}"
curl -s -X POST "http://127.0.0.1:${port[$name]}/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null

# Users 2..: 64 websockets of one user and 16 of one device are allowed, so each user gets 4
# devices; tokens for user 1's device "bench" first, then one per (user, device).
local users=$(( (ws + 63) / 64 ))
python3 - "$home/data/dravo.db" "$users" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0)")
for u in range(2, 2 + int(sys.argv[2])):
    db.execute("insert into dravo_users (id,username,email,status) values (?,?,?,1)", (u, f"u{u}", f"u{u}@bench"))
    for d in range(4):
        db.execute("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (?,?,0,'b','web','linux',0)", (u, f"d{d}"))
db.commit()
PY
python3 - "$key" "$users" > "$work/$name/tokens" <<'PY'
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
head -1 "$work/$name/tokens" > "$work/$name/token"
tail -n +2 "$work/$name/tokens" > "$work/$name/ws-tokens"
}

mkdir -p "$work/dravo" "$work/previous"
serve dravo "$dravo" "$websockets"
serve previous "$prev" "$prev_websockets"
token="$(cat "$work/dravo/token")"

echo "machine: $(nproc) cores, shared with whatever else runs now"
echo "== held by this build: $keepalive keep-alive connections, then $websockets websockets"
"$client" hold "${port[dravo]}" "${pid[dravo]}" "$keepalive" "$websockets" "$work/dravo/ws-tokens" || true
echo "== held by the previous server: $prev_keepalive keep-alive connections, then $prev_websockets websockets"
"$client" hold "${port[previous]}" "${pid[previous]}" "$prev_keepalive" "$prev_websockets" "$work/previous/ws-tokens" || true

# nginx serving the route's reply, as in bench/http/run.sh.
mkdir -p "$work/www"
curl -s -X POST "http://127.0.0.1:${port[dravo]}/api/device/getdevicelist" -H "Authorization: Bearer $token" > "$work/www/list.json"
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
printf '  this build:      '; "$client" load "${port[dravo]}" "$conns" "$secs" /api/device/getdevicelist "$token"
printf '  previous server: '; "$client" load "${port[previous]}" "$conns" "$secs" /api/device/getdevicelist "$(cat "$work/previous/token")"
printf '  nginx:           '; "$client" load "$nport" "$conns" "$secs" /list
for name in dravo previous; do
  echo "  threads of the $name server after the load: $(awk '/^Threads:/ {print $2}' /proc/${pid[$name]}/status)"
done
echo "== presence after 5,000 disconnects (the hub alone)"
# The hub logs to the standard output too: only the figure is printed.
printf '  this build:      '; "$build/bench/ws/bench_ws_presence" 5000 2>/dev/null | grep '^machine' || echo "no figure"
printf '  previous server: '; "$prev_src/build/bench/ws/bench_ws_presence" 5000 2>/dev/null | grep '^machine' || echo "no figure"
