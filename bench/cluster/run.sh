#!/usr/bin/env bash
# Cluster benchmark, run by hand: one server on 3 cores against two servers of one site on 3 cores
# each (taskset), both behind the same nginx on the remaining cores, on one MariaDB and one Redis:
# the token-checked device list (a route that reads the database and succeeds) and an upload mix
# (WebDAV PUTs of new 4 KiB and 16 KiB files into one folder of a local drive: a row and a file
# each) under wrk, and the latency of a change's notice from one server to a websocket client on
# the other (a rename through A, its "filesync" frame read on B), p50 and p99. The machine's load
# (the 1-minute average) is printed beside each figure.
#   bash bench/cluster/run.sh [build-folder]   (needs wrk, nginx, mariadbd, redis-server, taskset, python3)
#   A_CORES, B_CORES: the two servers' cores (6-8, 9-11); REST_CORES: the database, Redis, nginx
#   and wrk (12-14).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in wrk nginx mariadbd mariadb-install-db mariadb redis-server taskset python3 curl; do
  command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }
done
threads="${THREADS:-4}" conns="${CONNS:-128}" secs="${SECS:-10}" rounds="${ROUNDS:-3}" notices="${NOTICES:-300}"
uploaders="${UPLOADERS:-4}"
acores="${A_CORES:-6-8}" bcores="${B_CORES:-9-11}" rest="${REST_CORES:-12-14}"
load() { cut -d' ' -f1 /proc/loadavg; }
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-cluster-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# The database and the cache, on the rest's cores with nginx and wrk.
dbport="$(free_port)"
mariadb-install-db --no-defaults --auth-root-authentication-method=normal --datadir="$work/db" --skip-test-db \
  --user=root >/dev/null 2>&1
taskset -c "$rest" mariadbd --no-defaults --datadir="$work/db" --socket="$work/db.sock" --port="$dbport" \
  --bind-address=127.0.0.1 --user=root --skip-grant-tables --skip-log-bin --innodb-doublewrite=0 \
  --skip-name-resolve --pid-file="$work/db.pid" --log-error="$work/db.log" --max-connections=1000 &
pids+=($!)
pid_db=$!
wait_port "$dbport"
rport="$(free_port)"
taskset -c "$rest" redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >/dev/null &
pids+=($!)
wait_port "$rport"

key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/shared/1"
# start <name> <cores>: a server whose folder is $work/<name>, listening on the port its file names.
start() {
  DRAVO_HOME="$work/$1" DRAVO_LISTEN_HOST=127.0.0.1 taskset -c "$2" "$dravo" >> "$work/$1.log" 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
}
aport="$(free_port)" bport="$(free_port)"
mkdir -p "$work/a/conf"
printf 'port: "%s"\npasswordkey: %s\nper_address: 100000\nmax_connections: 100000\n' "$aport" "$key" \
  > "$work/a/conf/config.yaml"
start a "$acores"
wait_port "$aport"
curl -s -X POST "http://127.0.0.1:$aport/api/confirminstall" -H 'Content-Type: application/json' \
  -d "{\"domaintitle\":\"B\",\"sqltype\":\"mysql\",\"cachetype\":\"redis\",\"redishost\":\"127.0.0.1:$rport\",\"redispassword\":\"\",\"mysqlhost\":\"127.0.0.1\",\"mysqlport\":\"$dbport\",\"mysqlname\":\"dravo\",\"mysqluser\":\"root\",\"mysqlpassword\":\"\",\"adminname\":\"admin\",\"adminpassword\":\"x\"}" >/dev/null
sql() { mariadb --no-defaults -uroot -h127.0.0.1 -P"$dbport" --batch --skip-column-names dravo -e "$1"; }
sql "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0)"
sql "update dravo_ploy set path='$work/shared' where name='local'"
drive="$(sql "select id from dravo_drive where uid=1 order by id limit 1")"
# The uploads go to the drives of $uploaders users (a drive takes one unit of work at a time,
# on every server alike): each a copy of the administrator's drive row and a WebDAV account on
# its top folder (its password is sealed at the next start).
cols="$(sql "select group_concat(column_name order by ordinal_position) from information_schema.columns
             where table_schema='dravo' and table_name='dravo_drive' and column_name not in ('id','uid')")"
for u in $(seq 2 $((uploaders + 1))); do
  sql "insert into dravo_users (id,username,password,email,status,regtime) values ($u,'bench$u','x','bench$u@b',1,0)"
  sql "insert into dravo_drive (uid,$cols) select $u,$cols from dravo_drive where id=$drive"
  udrive="$(sql "select id from dravo_drive where uid=$u")"
  sql "insert into dravo_webdav (name,uid,driveid,fileid,path,password,addtime) values ('bench',$u,$udrive,'root','','davpass',1000)"
  mkdir -p "$work/shared/$u"
done
kill "$pid_a"; wait "$pid_a" 2>/dev/null || true
sed -i 's/^cluster: .*/cluster: true/' "$work/a/conf/config.yaml"
mkdir -p "$work/b/conf"
sed "s/^port: .*/port: \"$bport\"/" "$work/a/conf/config.yaml" > "$work/b/conf/config.yaml"
cp "$work/a/conf/install.lock" "$work/b/conf/install.lock"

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
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
# Each request a new file: named by the run (the script's argument), the thread and a counter.
{
  printf 'auth = {'
  for u in $(seq 2 $((uploaders + 1))); do printf '"Basic %s",' "$(printf 'bench%s:davpass' "$u" | base64)"; done
  printf '}\n'
} > "$work/put.lua"
cat >> "$work/put.lua" <<'LUA'
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end
local small, large = string.rep("s", 4096), string.rep("l", 16384)
-- The run's name, and which of how many wrk processes this one is: together their threads take
-- the accounts in turn.
local n, run, inst, insts = 0, "r", 1, 1
function init(args) run, inst, insts = args[1] or "r", tonumber(args[2] or 1), tonumber(args[3] or 1) end
local headers
request = function()
  if not headers then
    headers = {["Authorization"] = auth[((tid - 1) * insts + inst - 1) % #auth + 1],
               ["Content-Type"] = "application/octet-stream"}
  end
  n = n + 1
  return wrk.format("PUT", "/webdav/up/" .. run .. "-" .. tid .. "-" .. n .. ".bin", headers, n % 2 == 0 and large or small)
end
-- Failed answers, with the status of the last one, told on standard error.
bad, last_bad = 0, 0
response = function(status)
  if status >= 300 then bad, last_bad = bad + 1, status end
end
function done()
  for _, t in ipairs(threads) do
    if t:get("bad") > 0 then io.stderr:write("failed PUTs: " .. t:get("bad") .. ", last status " .. t:get("last_bad") .. "\n") end
  end
end
LUA

# nginx on the rest's cores: one upstream per layout.
nport1="$(free_port)" nport2="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  upstream one { server 127.0.0.1:$aport; keepalive 128; }
  upstream two { server 127.0.0.1:$aport; server 127.0.0.1:$bport; keepalive 128; }
  server { listen 127.0.0.1:$nport1; location / { proxy_pass http://one; proxy_http_version 1.1; proxy_set_header Connection ""; } }
  server { listen 127.0.0.1:$nport2; location / { proxy_pass http://two; proxy_http_version 1.1; proxy_set_header Connection ""; } }
}
NGX
taskset -c "$rest" nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport1"
pids+=("$(cat "$work/nginx.pid")")

rps() {
  awk '/Non-2xx/ {bad=1} /Requests\/sec/ {r=$2} $1=="99%" {p=$2}
       END {if (bad) {print "wrk saw failed answers" > "/dev/stderr"; print 0} else print r}'
}
# The CPU time a process has used, in clock ticks (0 once it is gone).
ticks() { [ -n "${1:-}" ] && awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# measured <script> <tag> <url>...: one wrk per url at once, the threads and connections shared
# among them (each told "<tag>-<i>"); prints the sum of their rates (0 when any saw failed
# answers) and tells on standard error the cores each server and the database kept busy
# meanwhile: where the run's limit was.
measured() {
  local script="$1" tag="$2" a0 b0 d0 t0 t1 i=0 wp=()
  shift 2
  a0="$(ticks "$pid_a")" b0="$(ticks "${pid_b:-}")" d0="$(ticks "$pid_db")" t0="$(date +%s.%N)"
  for url in "$@"; do
    i=$((i + 1))
    taskset -c "$rest" wrk -t"$((threads / $#))" -c"$((conns / $#))" -d"${secs}s" --latency -s "$script" "$url" \
      -- "$tag-$i" "$i" "$#" | rps > "$work/rate.$i" &
    wp+=($!)
  done
  wait "${wp[@]}"
  t1="$(date +%s.%N)"
  python3 - "$(getconf CLK_TCK)" "$t0" "$t1" "$a0" "$(ticks "$pid_a")" "$b0" "$(ticks "${pid_b:-}")" "$d0" \
    "$(ticks "$pid_db")" <<'PY' >&2
import sys
hz, t0, t1, a0, a1, b0, b1, d0, d1 = map(float, sys.argv[1:])
c = lambda x, y: (y - x) / hz / (t1 - t0)
print(f"    cores busy: A {c(a0, a1):.2f}, B {c(b0, b1):.2f}, database {c(d0, d1):.2f}")
PY
  awk '{ if ($1 == 0) bad = 1; sum += $1 } END { print bad ? 0 : sum }' $(seq -f "$work/rate.%g" "$i")
}
# The layouts' addresses: through nginx, or (DIRECT=1) wrk straight to each server, so that nginx
# does not share the generator's cores.
if [ "${DIRECT:-0}" = 1 ]; then
  at_one() { echo "http://127.0.0.1:$aport$1"; }
  at_two() { echo "http://127.0.0.1:$aport$1 http://127.0.0.1:$bport$1"; }
else
  at_one() { echo "http://127.0.0.1:$nport1$1"; }
  at_two() { echo "http://127.0.0.1:$nport2$1"; }
fi
# shellcheck disable=SC2046
run_wrk() { measured "$work/post.lua" list $("at_$1" /api/device/getdevicelist); }
# shellcheck disable=SC2046
run_put() { measured "$work/put.lua" "$2" $("at_$1" /); }

echo "machine: $(nproc) cores, shared with whatever else runs now (load $(load)); A on cores $acores, B on $bcores," \
     "the rest on $rest; $([ "${DIRECT:-0}" = 1 ] && echo "wrk straight to the servers" || echo "through nginx")"
start a "$acores"
wait_port "$aport"
# Each server meets each account once before the runs: a credential verified is remembered by the
# process, as a client's first request makes it.
dav_warm() {
  for u in $(seq 2 $((uploaders + 1))); do
    curl -s -o /dev/null -X MKCOL -u "bench$u:davpass" "http://127.0.0.1:$1/webdav/up"
  done
}
dav_warm "$aport"
one=() two=() up1=() up2=() loads=()
for r in $(seq "$rounds"); do
  one+=("$(run_wrk one)")
  up1+=("$(run_put one "one$r")")
  if [ -z "${pid_b:-}" ]; then start b "$bcores"; wait_port "$bport"; sleep 2; dav_warm "$bport"; fi
  two+=("$(run_wrk two)")
  up2+=("$(run_put two "two$r")")
  loads+=("$(load)")
  echo "  round $r: device list one server ${one[-1]} req/s, two servers ${two[-1]} req/s;" \
       "uploads one server ${up1[-1]} req/s, two servers ${up2[-1]} req/s (load ${loads[-1]})"
done
python3 - "${one[*]}" "${two[*]}" "${up1[*]}" "${up2[*]}" "${loads[*]}" <<'PY'
import statistics, sys
one, two, up1, up2, loads = ([float(x) for x in a.split()] for a in sys.argv[1:6])
def line(what, a, b):
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{what}: one server {ma:.0f} req/s, two servers {mb:.0f} req/s, ratio {mb / max(ma, 1):.2f} "
          f"(median of {len(a)} rounds)")
line("device list", one, two)
line("upload mix", up1, up2)
print(f"machine load (1-minute average) after each round: {' '.join(f'{x:.1f}' for x in loads)}")
PY
stored="$(sql "select count(*) from dravo_files where path like '/up/%' and type='file'")"
echo "uploads stored: $stored rows"

# Notice latency: a sync client on B, renames through A.
mkdir -p "$work/shared/1/docs"
echo a > "$work/shared/1/docs/f.txt"
sql "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values
     (1,$drive,'bd','root','docs','folder','/docs',1,1),(1,$drive,'bf','bd','f.txt','file','/docs/f.txt',2,1)"
python3 - "$aport" "$bport" "$token" "$drive" "$notices" <<'PY'
import base64, http.client, json, os, socket, statistics, struct, sys, time
aport, bport, token, drive, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
s = socket.create_connection(("127.0.0.1", bport))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {token}\r\n\r\n").encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
buf = buf.split(b"\r\n\r\n", 1)[1]
def send(text):
    data = text.encode(); mask = os.urandom(4)
    head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(data)))
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
def frame():
    global buf
    while True:
        while len(buf) < 2 or len(buf) < need():
            buf += s.recv(65536)
        ln = buf[1] & 127; off = 2
        if ln == 126: ln = struct.unpack(">H", buf[2:4])[0]; off = 4
        elif ln == 127: ln = struct.unpack(">Q", buf[2:10])[0]; off = 10
        op = buf[0] & 15; payload = buf[off:off + ln]; buf = buf[off + ln:]
        if op == 1: return json.loads(payload)
def need():
    ln = buf[1] & 127
    return 2 + ln if ln < 126 else (4 + struct.unpack(">H", buf[2:4])[0] if len(buf) >= 4 else 4) if ln == 126 else \
        (10 + struct.unpack(">Q", buf[2:10])[0] if len(buf) >= 10 else 10)
send(json.dumps({"type": "synclist", "synclist": json.dumps([{"leixing": "myfile", "localpath": "/l", "driveid": int(drive),
     "folderid": "s", "folderpath": "/docs"}])}))
while frame().get("type") != "synclistret": pass
a = http.client.HTTPConnection("127.0.0.1", aport)
lat, whole = [], []
for i in range(n):
    name = f"f{i + 1}.txt"
    t0 = time.perf_counter()
    a.request("POST", "/api/file/rename", json.dumps({"name": name, "driveid": drive, "fileid": "bf"}),
              {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    assert json.loads(a.getresponse().read())["status"] == 1
    t1 = time.perf_counter()
    while True:
        f = frame()
        if f.get("type") == "filesync" and f["data"].get("newpath") == "/docs/" + name: break
    lat.append(time.perf_counter() - t1)
    whole.append(time.perf_counter() - t0)
lat.sort()
whole.sort()
print(f"notice A->B after the rename's answer: p50 {1000 * statistics.median(lat):.2f} ms, "
      f"p99 {1000 * lat[int(0.99 * (len(lat) - 1))]:.2f} ms, max {1000 * lat[-1]:.2f} ms ({n} renames)")
print(f"notice A->B after the rename was sent (the rename's own time in): p50 {1000 * statistics.median(whole):.2f} ms, "
      f"p99 {1000 * whole[int(0.99 * (len(whole) - 1))]:.2f} ms, max {1000 * whole[-1]:.2f} ms")
PY
echo "machine load (1-minute average) after the notices: $(load)"
