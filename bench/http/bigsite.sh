#!/usr/bin/env bash
# A big site against a small one and nginx, run by hand: a site of 100,000 accounts as
# registration leaves them (one device each, the default group, a drive) with 1,000,000 file rows,
# and a site of 1,000 accounts made the same way, each loaded with ordinary users' tokens (one user
# per connection, from many client addresses) on the rights every page load asks for (getauth)
# and the device list, beside nginx answering the same bytes. Rounds alternate big, small, nginx;
# prints each round and min/med/max of the ratios big/small and big/nginx, with the load average.
#   bash bench/http/bigsite.sh [build-folder]   (needs nginx, sqlite3, python3, curl)
# The load is the many-address client of bench_http_hold (as bench/http/run.sh's JSON routes):
# it gives every connection its own user and client address, which wrk cannot.
# ROUNDS (5), SECS (5), CONNS ("64 1024"), BIG (100000), SMALL (1000) change the run; BEFORE=<executable>
# also runs that (earlier) build on a copy of the big site, in the same rounds, for a before/after.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx sqlite3 python3 curl; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
rounds="${ROUNDS:-5}" secs="${SECS:-5}" conn_list="${CONNS:-64 1024}" big="${BIG:-100000}" small="${SMALL:-1000}"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/dravo-bigsite.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
cmake --build "$build" -j"${JOBS:-2}" --target bench_http_hold >/dev/null
client="$build/tests/http/bench_http_hold"

# The accounts 2..N+1 with one device "d<id>", the default group and a drive of the
# administrator's storage each, ten files each in the drive's root.
fixture() {
  local n="$1"
  cat <<SQL
create table fixture_n (i integer primary key);
with recursive c(i) as (select 0 union all select i+1 from c where i<$n-1) insert into fixture_n select i from c;
insert into dravo_users (id,username,email,password,regtime,status)
  select 2+i,'u'||i,'u'||i||'@example.com','',0,1 from fixture_n;
insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime)
  select id,'d'||id,0,'web','web','linux',0 from dravo_users where id>1;
insert into dravo_auth_user (uid,groupid,status,def) select id,1,1,1 from dravo_users where id>1;
insert into dravo_drive (id,uid,ployid,name,type,addby,capacity,addtime,def)
  select u.id+1000,u.id,d.ployid,d.name,d.type,'admin',10737418240,0,1 from dravo_users u, dravo_drive d
  where u.id>1 and d.id=(select min(id) from dravo_drive where uid=1);
insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
  content_hash,size,type,path)
  select u.id,u.id+1000,'f'||u.id||'_'||k.i,'root','n'||k.i||'.txt','txt',0,k.i,1,'doc','h'||u.id||'_'||k.i,10,
  'file','/n'||k.i||'.txt' from dravo_users u, (select i from fixture_n where i<10) k where u.id>1;
drop table fixture_n;
SQL
}

# Starts a site of N accounts in folder $work/<name>; sets <name>_port.
site() {
  local name="$1" n="$2" port home="$work/$1"
  port="$(free_port)"
  mkdir -p "$home/conf"
  printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key_all" > "$home/conf/config.yaml"
  DRAVO_HOME="$home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" > "$work/$name.log" 2>&1 &
  local pid=$!
  wait_port "$port"
  curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
    -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
  local t0=$SECONDS
  fixture "$n" | sqlite3 -cmd '.timeout 60000' "$home/data/dravo.db"
  echo "  $name: $n accounts, $(sqlite3 "$home/data/dravo.db" 'select count(*) from dravo_files') file rows, made in $((SECONDS - t0)) s"
  # A start reads the site as it now is (its statistics).
  kill "$pid"; wait "$pid" 2>/dev/null || true
  if [ "$name" = big ] && [ -n "${BEFORE:-}" ]; then
    cp -a "$home" "$work/before"
    before_port="$(free_port)"
    sed -i "s/^port: .*/port: \"$before_port\"/" "$work/before/conf/config.yaml"
    DRAVO_HOME="$work/before" DRAVO_LISTEN_HOST=127.0.0.1 "$BEFORE" > "$work/before.log" 2>&1 &
    pids+=($!)
    wait_port "$before_port"
  fi
  DRAVO_HOME="$home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" >> "$work/$name.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
  printf -v "${name}_port" '%s' "$port"
}

# 1,024 tokens of ordinary users spread over the first N accounts, one a line.
tokens() {
  python3 - "$key_all" "$1" "$2" <<'PY'
import base64, hashlib, hmac, json, sys, time
key, n, out = sys.argv[1].encode(), int(sys.argv[2]), sys.argv[3]
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
with open(out, "w") as f:
    for k in range(1024):
        uid = 2 + (k * 7919) % n
        body = b(json.dumps({"id": str(uid), "fzid": "", "device": f"d{uid}", "exp": now + 86400,
                             "orig_iat": now}).encode())
        sig = b(hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest())
        f.write(f"{head}.{body}.{sig}\n")
PY
}

key_all="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
echo "machine: $(nproc) cores, shared with other developers' builds and tests; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "making the sites"
site big "$big"
site small "$small"
tokens "$big" "$work/big.tokens"
tokens "$small" "$work/small.tokens"

# nginx answers the big site's replies to its first user, as files.
first="$(head -1 "$work/big.tokens")"
mkdir -p "$work/www"
curl -s -X POST "http://127.0.0.1:$big_port/api/file/getauth" -H "Authorization: Bearer $first" > "$work/www/auth.json"
curl -s -X POST "http://127.0.0.1:$big_port/api/device/getdevicelist" -H "Authorization: Bearer $first" > "$work/www/list.json"
echo "  getauth of an ordinary user: $(head -c 100 "$work/www/auth.json")..."
echo "  device list: $(head -c 100 "$work/www/list.json")..."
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
    location = /api/file/getauth { default_type application/json; try_files /auth.json =404; }
    location = /api/device/getdevicelist { default_type application/json; try_files /list.json =404; }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")

# Replies per second of one run; a failed reply, refused or dropped connection counts as 0.
many() {
  "$client" load "$1" "$2" "$secs" "$3" ${4:+"$4"} |
    awk '{r=$1; bad=$6; ref=$9; drop=$12; sub(/\(/, "", bad)}
         END {if (bad + ref + drop > 0) {print "failed: " $0 > "/dev/stderr"; print 0} else print r}'
}

: > "$work/results"
for r in $(seq "$rounds"); do
  for conns in $conn_list; do
    for route in /api/file/getauth /api/device/getdevicelist; do
      b="$(many "$big_port" "$conns" "$route" "@$work/big.tokens")"
      e=0
      [ -n "${BEFORE:-}" ] && e="$(many "$before_port" "$conns" "$route" "@$work/big.tokens")"
      s="$(many "$small_port" "$conns" "$route" "@$work/small.tokens")"
      # nginx is asked by GET (it answers no POST of a file).
      n="$(many "$nport" "$conns" "$route")"
      echo "round $r, $conns users, $route: big $b, small $s, nginx $n${BEFORE:+, big before $e} req/s"
      echo "$conns $route $b $s $n $e" >> "$work/results"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    c, route, b, s, n, e = line.split()
    rows.setdefault((int(c), route), []).append((float(b), float(s), float(n), float(e)))
def mmm(v):
    return f"{min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}"
print("ratios, min / med / max over the rounds (goals: getauth >= 0.9 of the small site and >= 0.5 of nginx;")
print("the device list >= 1.0 of nginx)")
for (c, route), v in sorted(rows.items()):
  line = (f"  {route} at {c} users: big/small {mmm([b / max(s, 1) for b, s, n, e in v])}, "
      f"big/nginx {mmm([b / max(n, 1) for b, s, n, e in v])}, big {statistics.median([b for b, s, n, e in v]):.0f} req/s med")
  if any(e > 0 for b, s, n, e in v):
    line += (f", before/nginx {mmm([e / max(n, 1) for b, s, n, e in v])}, "
             f"big/before {mmm([b / max(e, 1) for b, s, n, e in v])}")
  print(line)
PY
