#!/usr/bin/env bash
# What one instant upload asks of the database and the disk, run by hand: the server runs with
# sqlcount.so (LD_PRELOAD), ten instant uploads of a file the drive holds go through
# POST /api/file/create, and the statements stepped, the commits among them and the syncs are
# printed per upload (the tenth minus the fifth, over five).
#   bash bench/upload/instant_statements.sh [build-folder]   (needs cc, curl, python3, sqlite3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
work="$(mktemp -d /tmp/dravo-bench-instant-sql.XXXXXX)"
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cc -shared -fPIC -O2 -o "$work/sqlcount.so" "$here/sqlcount.c" -ldl
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 SQLCOUNT_OUT="$work/trace" LD_PRELOAD="$work/sqlcount.so" \
  "$dravo" > "$work/dravo.log" 2>&1 &
pid=$!
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
db="$work/home/data/dravo.db"
store="$(sqlite3 "$db" "select path from dravo_ploy where id=1")"
case "$store" in /*) ;; *) store="$work/home/$store" ;; esac
mkdir -p "$store/1"
printf 'the same small file\n' > "$store/1/source.txt"
sqlite3 "$db" "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0);
insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
content_hash,content_hash_name,size,type,path,deep) values (1,1,'src','root','source.txt','txt',1,1,1,'doc','samehash','sha1',20,'file','/source.txt',1)"
token="$(python3 - "$key" <<'PY'
import base64, hashlib, hmac, json, sys, time
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
h = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
p = b(json.dumps({"id": "1", "fzid": "", "device": "bench", "exp": now + 3600, "orig_iat": now}).encode())
print(f"{h}.{p}." + b(hmac.new(sys.argv[1].encode(), f"{h}.{p}".encode(), hashlib.sha256).digest()))
PY
)"
upload() {
  curl -s -X POST "http://127.0.0.1:$port/api/file/create" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' \
    -d "{\"type\":\"file\",\"name\":\"f$1.txt\",\"driveid\":\"1\",\"p_file_id\":\"root\",\"filehash\":\"samehash\",\"filesize\":\"20\"}" |
    grep -q '秒传成功' || { echo "upload $1 was no instant upload"; exit 1; }
}
for i in 1 2 3 4 5; do upload "$i"; done
sleep 0.5
a="$(wc -l < "$work/trace")"
cp "$work/trace" "$work/trace.5"
for i in 6 7 8 9 10; do upload "$i"; done
sleep 0.5
tail -n +"$((a + 1))" "$work/trace" > "$work/last5"
python3 - "$work/last5" <<'PY'
import collections, sys
lines = [l.split(None, 1) for l in open(sys.argv[1]) if l.strip()]
steps = [l[1].strip() if len(l) > 1 else "" for l in lines if l[0] == "step"]
syncs = [l for l in lines if l[0] == "sync"]
words = collections.Counter(" ".join(s.split()[:1]).lower() for s in steps)
commits = sum(1 for s in steps if s.lower().startswith(("commit", "end")))
print(f"per instant upload: {len(steps) / 5:.1f} statements ({', '.join(f'{k} {v / 5:g}' for k, v in sorted(words.items()))}), "
      f"{commits / 5:g} explicit commits, {len(syncs) / 5:g} syncs")
for s, n in collections.Counter(steps).most_common():
    print(f"  {n / 5:4g} x {s}")
PY
