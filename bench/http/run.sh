#!/usr/bin/env bash
# Load benchmark of the HTTP core, run by hand: the token-checked device list (a route that reads
# the database and succeeds), the signed-in user's rights (asked by every page load), the failure
# path of the background upload (an empty body), and a large embedded /assets file, each beside
# nginx serving the same bytes in the same run; then the memory of a 1 GiB streamed upload. Prints
# requests per second, p99 latency and the ratio to nginx.
#   bash bench/http/run.sh [build-folder]     (needs wrk, nginx, sqlite3, python3; DRAVO=path runs another executable)
# ONLY_JSON=1 stops after the two JSON routes of each connection count.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in wrk nginx sqlite3 python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
# CONNS may list several connection counts ("64 256 1024"); the idle run uses the first.
threads="${THREADS:-4}" conn_list="${CONNS:-64 256 1024}" secs="${SECS:-10}"

# wrk and the idle holder open more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-bench.XXXXXX)"
# nginx's workers run as an unprivileged user: they must be able to read the served folder.
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# "requests/s p99" of a wrk run (--latency); a run with failed answers counts as no result.
rps() {
  awk '/Non-2xx/ {bad=1} /Requests\/sec/ {r=$2} $1=="99%" {p=$2}
       END {if (bad) {print "wrk saw failed answers" > "/dev/stderr"; print 0, "-"} else print r, p}'
}
# The JSON routes are loaded from many client addresses (127.0.60.x and on, one per connection),
# as users come, by the load client of bench_http_hold; a refused or dropped connection, or a
# reply other than 200, makes the figure a failure.
cmake --build "$build" -j"${JOBS:-3}" --target bench_http_hold >/dev/null
client="$build/tests/http/bench_http_hold"
many() {
  "$client" load "$1" "$conns" "$secs" "$2" ${3:+"$3"} |
    awk '{r=$1; bad=$6; ref=$9; drop=$12; sub(/\(/, "", bad)}
         END {if (bad + ref + drop > 0) {print "failed: " $0 > "/dev/stderr"; print 0} else print r}'
}
compare_many() {
  local path="$1" theirs="$2" a b
  a="$(many "$port" "$path" "$token")"
  b="$(many "$nport" "$theirs")"
  python3 - "$a" "$b" <<'PY'
import sys
ra, rb = float(sys.argv[1]), float(sys.argv[2])
print(f"  dravo {ra:.0f} req/s, nginx {rb:.0f} req/s (many addresses), ratio {ra / max(rb, 1):.2f}")
PY
}

# Runs wrk on our route and on nginx's, and prints both figures and the ratio.
compare() {
  local ours="$1" theirs="$2" script="${3:-}"
  local a b
  a="$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency ${script:+-s "$script"} "$ours" | rps)"
  b="$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$theirs" | rps)"
  python3 - "$a" "$b" <<'PY'
import sys
(ra, pa), (rb, pb) = (s.split() for s in sys.argv[1:3])
ra, rb = float(ra), float(rb)
print(f"  dravo {ra:.0f} req/s (p99 {pa}), nginx {rb:.0f} req/s (p99 {pb}), ratio {ra / max(rb, 1):.2f}")
PY
}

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

# The largest embedded file, and nginx serving the same bytes and JSON bodies of the same size.
asset="$(cd "$here/../../assets" && find . -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)"
mkdir -p "$work/www/assets"
cp "$here/../../assets/$asset" "$work/www/asset"
list_reply="$(curl -s -X POST "http://127.0.0.1:$port/api/device/getdevicelist" -H "Authorization: Bearer $token")"
auth_reply="$(curl -s -X POST "http://127.0.0.1:$port/api/file/getauth" -H "Authorization: Bearer $token")"
fail_reply="$(curl -s -X POST "http://127.0.0.1:$port/api/uploadbackground" -H "Authorization: Bearer $token")"
printf '%s' "$list_reply" > "$work/www/list.json"
printf '%s' "$auth_reply" > "$work/www/auth.json"
printf '%s' "$fail_reply" > "$work/www/fail.json"
nport="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /list { default_type application/json; try_files /list.json =404; }
    location = /fail { default_type application/json; try_files /fail.json =404; }
    location = /auth { default_type application/json; try_files /auth.json =404; }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA

echo "machine: $(nproc) cores, shared with whatever else runs now; $threads wrk threads"
for conns in $conn_list; do
  echo "== $conns connections"
  echo "device list with a valid token ($(printf '%s' "$list_reply" | head -c 80)...)"
  compare_many /api/device/getdevicelist /list
  echo "the rights of the signed-in user, asked by every page load ($(printf '%s' "$auth_reply" | head -c 80)...)"
  compare_many /api/file/getauth /auth
  [ -n "${ONLY_JSON:-}" ] && continue
  echo "failure path: background upload without a body ($fail_reply)"
  compare "http://127.0.0.1:$port/api/uploadbackground" "http://127.0.0.1:$nport/fail" "$work/post.lua"
  echo "/assets/$asset ($(stat -c %s "$work/www/asset") bytes)"
  compare "http://127.0.0.1:$port/assets/$asset" "http://127.0.0.1:$nport/asset"
done
conns="${conn_list%% *}"
echo "  log files after the runs: $(du -sh "$work/home/logs" | cut -f1)"
[ -n "${ONLY_JSON:-}" ] && exit 0

# Latency of the JSON route beside 5,000 idle connections held open from another client address
# (127.0.0.2; a holder re-opens each connection the server ends), against the same run without them.
idle="${IDLE:-5000}"
latency() { awk '/^    Latency/ {avg=$2} /^ +99%/ {p99=$2} END {print avg " avg, " p99 " p99"}'; }
echo "token-checked JSON route beside $idle idle connections"
quiet="$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/api/uploadbackground")"
python3 - "$port" "$idle" > "$work/idle.log" 2>&1 <<'PY' &
import selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
def open_one():
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ)
for _ in range(n): open_one()
print("holding", n, flush=True)
while True:
    for key, _ in sel.select(1):
        s = key.fileobj
        if not s.recv(4096):
            sel.unregister(s); s.close(); open_one()
PY
holder=$!
pids+=("$holder")
for _ in $(seq 300); do grep -q holding "$work/idle.log" 2>/dev/null && break; sleep 0.1; done
busy="$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/api/uploadbackground")"
kill "$holder" 2>/dev/null || true
a="$(printf '%s\n' "$quiet" | rps)"
b="$(printf '%s\n' "$busy" | rps)"
echo "  without idle connections: $(printf '%s\n' "$quiet" | latency), ${a%% *} req/s"
echo "  with $idle idle connections: $(printf '%s\n' "$busy" | latency), ${b%% *} req/s"
python3 -c "print(f'  ratio {float(\"${b%% *}\")/max(float(\"${a%% *}\"),1):.2f}')"

# Memory while a 1 GiB body streams to disk through the background upload (a multipart file of
# 1 GiB, sent chunked): the peak resident size must not grow with the body.
echo "1 GiB streamed upload"
before="$(awk '/VmRSS/ {print $2}' /proc/$dravo_pid/status)"
# The resident size is sampled while the body streams: the high-water mark would also count the
# load runs above.
( peak=0
  while kill -0 "$dravo_pid" 2>/dev/null && [ ! -e "$work/upload.done" ]; do
    r="$(awk '/VmRSS/ {print $2}' /proc/$dravo_pid/status 2>/dev/null || echo 0)"
    [ "${r:-0}" -gt "$peak" ] && peak="$r"
    echo "$peak" > "$work/upload.peak"
    sleep 0.05
  done ) &
sampler=$!
python3 - "$port" "$token" <<'PY'
import http.client, sys
port, token = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
c.putrequest("POST", "/api/uploadbackground")
c.putheader("Authorization", "Bearer " + token)
c.putheader("Content-Type", "multipart/form-data; boundary=BENCH")
c.putheader("Transfer-Encoding", "chunked")
c.endheaders()
def chunk(b): c.send(b"%x\r\n" % len(b) + b + b"\r\n")
chunk(b'--BENCH\r\nContent-Disposition: form-data; name="file"; filename="big.jpg"\r\n\r\n')
block = b"\xff" * (1 << 20)
for _ in range(1024): chunk(block)
chunk(b"\r\n--BENCH--\r\n")
c.send(b"0\r\n\r\n")
print("  reply:", c.getresponse().read().decode())
PY
touch "$work/upload.done"
wait "$sampler" || true
peak="$(cat "$work/upload.peak" 2>/dev/null || echo 0)"
stored="$(stat -c %s "$work/home/assets/background.jpg")"
echo "  RSS before ${before} KiB, highest during the upload ${peak} KiB, stored ${stored} bytes"
