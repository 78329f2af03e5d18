#!/usr/bin/env bash
# Zip and unzip benchmark, run by hand: a folder of FILES files (TOTAL_MIB MiB, text that deflates
# about 4:1) zipped through /api/file/yasuofiles and unpacked through /api/file/jieyafiles, beside
# `zip -r` and `unzip` on the same files in the same run. The jobs run in the background: a zip
# counts until its row is written, an unzip until the rows of everything it unpacked are written.
# Prints seconds of both and the ratios dravo/zip and dravo/unzip.
#   bash bench/archives/run.sh [build-folder]     (needs zip, unzip, curl, sqlite3, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in zip unzip curl sqlite3 python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
files="${FILES:-1000}" total_mib="${TOTAL_MIB:-200}"

work="$(mktemp -d /tmp/dravo-bench-archives.XXXXXX)"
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
sqlite3 "$db" "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,status,type,path,deep)
  values (1,1,'benchdata','root','data',1,'folder','/data',1)"
sync

# zip: the reference first, then the server's job until its row exists.
t0="$(now)"; (cd "$policy/1" && zip -q -r "$work/ref/data.zip" data); t1="$(now)"
zip_s="$(python3 -c "print($t1-$t0)")"
t0="$(now)"
r="$(call yasuofiles '{"fileids":["benchdata"],"pfileid":"root","driveid":"1"}')"
case "$r" in *'"status":1'*) ;; *) echo "zip refused: $r"; exit 1 ;; esac
until [ -n "$(sqlite3 "$db" "select name from dravo_files where file_extension='zip'")" ]; do sleep 0.01; done
t1="$(now)"
dzip_s="$(python3 -c "print($t1-$t0)")"
archive="$(sqlite3 "$db" "select name from dravo_files where file_extension='zip'")"
[ "$(unzip -Z1 "$policy/1/$archive" | wc -l)" -eq "$(unzip -Z1 "$work/ref/data.zip" | wc -l)" ] \
  || { echo "entry counts differ"; exit 1; }

# unzip: both unpack the reference archive.
cp "$work/ref/data.zip" "$policy/1/ref.zip"
sqlite3 "$db" "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,type,path,deep)
  values (1,1,'benchzip','root','ref.zip','zip',1,'file','/ref.zip',1)"
sync
t0="$(now)"; unzip -q -o "$work/ref/data.zip" -d "$work/ref/out"; t1="$(now)"
unzip_s="$(python3 -c "print($t1-$t0)")"
t0="$(now)"
r="$(call jieyafiles '{"fileids":["benchzip"],"pfileid":"root","driveid":"1"}')"
case "$r" in *'"status":1'*) ;; *) echo "unzip refused: $r"; exit 1 ;; esac
# The job writes every row of the unpacked tree in one transaction: done when they are there.
entries="$(find "$work/ref/out" -mindepth 1 | wc -l)"
until [ "$(sqlite3 "$db" "select count(*) from dravo_files where path like '/ref_zip/%'")" -ge "$entries" ]; do
  grep -rqs "解压失败" "$work/home/logs" && { echo "unzip job failed"; exit 1; }
  sleep 0.01
done
t1="$(now)"
dunzip_s="$(python3 -c "print($t1-$t0)")"
diff -r "$work/ref/out/data" "$policy/1/ref_zip/data" >/dev/null || { echo "unpacked trees differ"; exit 1; }

python3 - "$files" "$total_mib" "$zip_s" "$dzip_s" "$unzip_s" "$dunzip_s" <<'PY'
import sys
n, mib, z, dz, u, du = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"{n} files, {mib} MiB")
print(f"zip:   dravo {dz:.2f} s, zip -r {z:.2f} s, ratio dravo/zip {dz / z:.2f}")
print(f"unzip: dravo {du:.2f} s, unzip {u:.2f} s, ratio dravo/unzip {du / u:.2f}")
PY
