#!/usr/bin/env bash
# Unzip into a drive that holds 100,000 rows and into an empty one, run by hand: the same archive of
# FILES files (TOTAL_MIB MiB) unpacked through /api/file/jieyafiles into each drive, beside `unzip`
# of it, ROUNDS (5) alternating rounds. The drives keep each round's rows, as a drive in use does.
# The job counts until every row it unpacked is written. Prints seconds of each and min/med/max of
# the ratios dravo/unzip for both drives, with the load average (the machine is shared).
#   bash bench/archives/unzip_rows.sh [build-folder]     (needs zip, unzip, curl, sqlite3, python3)
# ROWS (100000) sets the large drive's rows. SAME=1 unpacks one archive row of the large drive again
# each round, beside `unzip`, keeping each round's rows and content, to show a drive's growth round
# over round.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in zip unzip curl sqlite3 python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
files="${FILES:-1000}" total_mib="${TOTAL_MIB:-200}" rounds="${ROUNDS:-5}" rows="${ROWS:-100000}"

work="$(mktemp -d /tmp/dravo-bench-unzip-rows.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
now() { python3 -c 'import time; print(time.time())'; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 exec "$dravo" > "$work/dravo.log" 2>&1) &
pids+=($!)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
db="$work/home/data/dravo.db"
sqlite3 "$db" "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'bench','web','linux',0)"
token="$(python3 - "$key" <<'PY'
import base64, hashlib, hmac, json, sys, time
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")
head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
now = int(time.time())
body = b(json.dumps({"id": "1", "fzid": "", "device": "bench", "exp": now + 86400, "orig_iat": now}).encode())
sig = b(hmac.new(sys.argv[1].encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
)"
call() {
  curl -s -X POST "http://127.0.0.1:$port/api/file/$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$2"
}

policy="$(sqlite3 "$db" "select path from dravo_ploy where id=1")"
case "$policy" in /*) ;; *) policy="$work/home/$policy" ;; esac
mkdir -p "$policy/1/data" "$work/ref"
python3 - "$policy/1/data" "$files" "$total_mib" <<'PY'
import base64, os, sys
folder, n, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // n
for i in range(n):
    sub = os.path.join(folder, "d%02d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%04d.txt" % i), "wb") as f:
        f.write(base64.b64encode(os.urandom(size * 3 // 4 + 3))[:size])
PY
(cd "$policy/1" && zip -q -r "$work/ref/data.zip" data)
rm -rf "$policy/1/data"
# The second drive of the same account, on the same storage, with ROWS rows (no content: the
# job reads only their names).
sqlite3 -cmd '.timeout 60000' "$db" <<SQL
insert into dravo_drive (id,uid,ployid,name,type,addby,capacity,addtime,def)
  select 2,1,ployid,'big',type,'admin',1099511627776,0,0 from dravo_drive where id=1;
update dravo_drive set capacity=1099511627776 where id=1;
with recursive c(i) as (select 0 union all select i+1 from c where i<$rows-1)
insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
  content_hash,size,type,path,deep)
  select 1,2,'row'||i,'root','r'||i||'.txt','txt',0,i,1,'doc','h'||i,10,'file','/r'||i||'.txt',1 from c;
SQL
echo "machine: $(nproc) cores, shared with other developers' builds and tests; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "drive 1: empty; drive 2: $(sqlite3 "$db" "select count(*) from dravo_files where drive_id=2") rows"

entries="$(unzip -Z1 "$work/ref/data.zip" | wc -l)"
drive_rows() { sqlite3 -cmd '.timeout 60000' "$db" "select count(*) from dravo_files where uid=1 and drive_id=$1"; }
# Unpacks the archive as NAME.zip into DRIVE (the row and file are made once); prints seconds. The
# job is done when the journal is empty (its promise, its batches' moves and the staging folder's
# removal are gone; the wait reads nothing that grows with the drive); it must have added a row for
# the new folder and for each entry.
job() {
  local name="$1" drive="$2" t0 t1 before r
  if [ ! -e "$policy/1/$name.zip" ]; then
    cp "$work/ref/data.zip" "$policy/1/$name.zip"
    sqlite3 -cmd '.timeout 60000' "$db" "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,type,path,deep)
      values (1,$drive,'zip$name','root','$name.zip','zip',1,'file','/$name.zip',1)"
  fi
  before="$(drive_rows "$drive")"
  sync
  t0="$(now)"
  r="$(call jieyafiles "{\"fileids\":[\"zip$name\"],\"pfileid\":\"root\",\"driveid\":\"$drive\"}")"
  case "$r" in *'"status":1'*) ;; *) echo "unzip refused: $r" >&2; exit 1 ;; esac
  until [ "$(sqlite3 -cmd '.timeout 60000' "$db" "select count(*) from dravo_journal")" = 0 ]; do
    sleep 0.01
  done
  t1="$(now)"
  [ "$(drive_rows "$drive")" -ge $((before + entries + 1)) ] || { echo "unzip job failed" >&2; exit 1; }
  python3 -c "print($t1-$t0)"
}

unzip_ref() {
  local t0 t1
  rm -rf "$work/ref/out"
  t0="$(now)"; unzip -q -o "$work/ref/data.zip" -d "$work/ref/out"; t1="$(now)"
  python3 -c "print($t1-$t0)"
}

if [ -n "${SAME:-}" ]; then
  : > "$work/results"
  for r in $(seq "$rounds"); do
    b="$(job same 2)"
    u="$(unzip_ref)"
    printf 'round %s: drive of %s rows %.2f s, unzip %.2f s, ratio %.2f\n' "$r" "$(drive_rows 2)" "$b" "$u" \
      "$(python3 -c "print($b/$u)")"
    echo "$b $u" >> "$work/results"
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$work/results" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
v = [b / u for b, u in rows]
print(f"one archive again and again: ratios dravo/unzip min / med / max {min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}")
PY
  exit 0
fi

: > "$work/results"
for r in $(seq "$rounds"); do
  e="$(job "e$r" 1)"
  b="$(job "b$r" 2)"
  u="$(unzip_ref)"
  printf 'round %s: empty drive %.2f s, drive of %s rows %.2f s, unzip %.2f s\n' "$r" "$e" "$rows" "$b" "$u"
  echo "$e $b $u" >> "$work/results"
  # The unpacked content leaves the disk; the rows stay.
  rm -rf "$policy/1/e${r}_zip" "$policy/1/b${r}_zip" "$policy/1/e$r.zip" "$policy/1/b$r.zip"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" "$files" "$total_mib" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
mmm = lambda v: f"{min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}"
print(f"{sys.argv[2]} files, {sys.argv[3]} MiB; ratios dravo/unzip, min / med / max (goal <= 1.2):")
print(f"  empty drive {mmm([e / u for e, b, u in rows])}; drive of many rows {mmm([b / u for e, b, u in rows])}")
PY
