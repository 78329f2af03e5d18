#!/usr/bin/env bash
# A local library's upload and download beside the personal drive's and the references, in one
# run, run by hand:
#   1. SIZE_MB (1024) of random bytes uploaded in CHUNK_MB (4) chunks by 3 parallel clients over
#      loopback (start, PUT putfilechunk, completion), into a library and into the
#      administrator's drive (alternated, best of two each), beside dd writing the same bytes with
#      the same block size;
#   2. the uploaded file downloaded whole through its signed link (/getlibfile, /getfile), best of
#      RUNS, beside nginx serving the same file.
# Prints MiB/s of each and the ratios (above 1: faster than the reference).
#   bash bench/library/upload_delivery.sh [build-folder]     (needs nginx, curl, sqlite3, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx curl sqlite3 python3 dd; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
size_mb="${SIZE_MB:-1024}" chunk_mb="${CHUNK_MB:-4}" runs="${RUNS:-3}"

work="$(mktemp -d "${BENCH_DIR:-/tmp}/dravo-bench-library.XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf" "$work/tmp" "$work/lib"
printf 'port: "%s"\npasswordkey: %s\ntmppath: %s\n' "$port" "$key" "$work/tmp" > "$work/home/conf/config.yaml"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 exec "$dravo" > "$work/dravo.log" 2>&1) &
pids+=($!)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
db="$work/home/data/dravo.db"
sqlite3 "$db" "insert into dravo_library (id,uid,name,path,status,type) values (5,1,'bench','$work/lib',1,'local');
  insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'bench','web','linux',0)"
policy="$(sqlite3 "$db" "select path from dravo_ploy where id=1")"
case "$policy" in /*) ;; *) policy="$work/home/$policy" ;; esac
mkdir -p "$policy/1"

head -c "$((size_mb << 20))" /dev/urandom > "$work/source.bin"
sync
dd_s="$(python3 - "$work/source.bin" "$work/dd.out" "$chunk_mb" <<'PY'
import subprocess, sys, time
t = time.monotonic()
subprocess.run(["dd", f"if={sys.argv[1]}", f"of={sys.argv[2]}", f"bs={sys.argv[3]}M", "status=none"], check=True)
print(time.monotonic() - t)
PY
)"
rm -f "$work/dd.out"

# Uploads both ways; prints "<scope> <seconds> <file id>" per line.
uploads="$(python3 - "$port" "$key" "$work/source.bin" "$chunk_mb" <<'PY'
import base64, hashlib, hmac, http.client, json, os, sys, threading, time
port, key, src, chunk_mb = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
chunk = chunk_mb << 20
size = os.path.getsize(src)

def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
signing = b64(b'{"alg":"HS256","typ":"JWT"}') + "." + b64(json.dumps(
    {"id": "1", "fzid": "", "device": "bench", "exp": now + 7200, "orig_iat": now}).encode())
token = signing + "." + b64(hmac.new(key.encode(), signing.encode(), hashlib.sha256).digest())
auth = {"Authorization": "Bearer " + token}

# The browser's content hash: whole up to 50 MiB, else the first and last 5 MiB blocks whole and
# two bytes at 0, 2.5 MiB and 5 MiB - 2 of every block between.
def content_hash(path):
    block, h = 5242880, hashlib.sha1()
    with open(path, "rb") as f:
        if size <= 52428800:
            h.update(f.read())
            return h.hexdigest()
        blocks = (size + block - 1) // block
        h.update(f.read(block))
        for b in range(1, blocks - 1):
            for at in (0, block // 2, block - 2):
                f.seek(b * block + at)
                h.update(f.read(2))
        f.seek((blocks - 1) * block)
        h.update(f.read(block))
    return h.hexdigest()

digest = content_hash(src)

def post(path, body):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", path, json.dumps(body), {**auth, "Content-Type": "application/json"})
    resp = c.getresponse()
    raw = resp.read()
    c.close()
    try:
        r = json.loads(raw)
    except ValueError:
        raise SystemExit(f"{path}: HTTP {resp.status} {raw[:200]!r}")
    return r

def run(scope, owner_key, owner, name):
    t = time.monotonic()
    r = post("/api/library/createfile" if scope == "library" else "/api/file/create",
             {"type": "file", "name": name, owner_key: owner, "p_file_id": "root", "filehash": digest,
              "filesize": str(size)})
    assert r.get("status") == 2, r
    chunks = (size + chunk - 1) // chunk
    nxt, lock, failed = [0], threading.Lock(), []
    def worker():
        c = http.client.HTTPConnection("127.0.0.1", port)
        with open(src, "rb") as f:
            while True:
                with lock:
                    i = nxt[0]; nxt[0] += 1
                if i >= chunks or failed: break
                f.seek(i * chunk)
                data = f.read(chunk)
                q = f"hash={digest}&filename={name}&p_file_id=root&{owner_key}={owner}&savename={i}&len={len(data)}"
                c.request("PUT", ("/api/library/putfilechunk?" if scope == "library" else "/api/file/putfilechunk?") + q,
                          data, auth)
                resp = c.getresponse(); body = resp.read()
                if resp.status != 200: failed.append(body)
        c.close()
    ws = [threading.Thread(target=worker) for _ in range(3)]
    for w in ws: w.start()
    for w in ws: w.join()
    assert not failed, failed[:1]
    r = post("/api/library/complateupload" if scope == "library" else "/api/file/complateuploadv2",
             {"hash": digest, "filename": name, "filesize": str(size), "p_file_id": "root", owner_key: owner})
    assert r.get("status") == 1, r
    print(scope, time.monotonic() - t, r["fileid"])

# Alternated, twice each, so that neither scope gets the cold disk cache alone; the best counts.
run("personal", "driveid", "1", "warm.bin")
run("library", "libid", "5", "warm.bin")
run("personal", "driveid", "1", "big.bin")
run("library", "libid", "5", "big.bin")
PY
)"
echo "$uploads" | grep -q library || { echo "uploads failed"; exit 1; }
best_of() { echo "$uploads" | awk -v s="$1" '$1==s && (b=="" || $2<b){b=$2} END{print b}'; }
last_id() { echo "$uploads" | awk -v s="$1" '$1==s{id=$3} END{print id}'; }
personal_up="$(best_of personal)" personal_id="$(last_id personal)"
library_up="$(best_of library)" library_id="$(last_id library)"
cmp -s "$work/source.bin" "$work/lib/big.bin" || { echo "library file differs from the source"; exit 1; }
cmp -s "$work/source.bin" "$policy/1/big.bin" || { echo "personal file differs from the source"; exit 1; }

signed() {
  python3 - "$key" "$1" <<'PY'
import base64, hashlib, hmac, sys
path = sys.argv[2]
sig = base64.urlsafe_b64encode(hmac.new(sys.argv[1].encode(), f"{path}:0".encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
print(f"{path}?expires=0&sign={sig}")
PY
}

mkdir -p "$work/www"
ln "$work/lib/big.bin" "$work/www/big.bin"
chmod 755 "$work/www"
nport="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
NGX
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")

size=$((size_mb << 20))
library_url="http://127.0.0.1:$port$(signed "/getlibfile/$library_id/big.bin")"
personal_url="http://127.0.0.1:$port$(signed "/getfile/$personal_id/big.bin")"
nginx_url="http://127.0.0.1:$nport/big.bin"
best() {
  local best=0 got
  for _ in $(seq "$runs"); do
    got="$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1")"
    set -- "$1" $got
    [ "$2 $3" = "200 $size" ] || { echo "no full answer from $1: $got" >&2; exit 1; }
    best="$(python3 -c "print(max($best, $4 / 1048576))")"
  done
  echo "$best"
}
lib_down="$(best "$library_url")" per_down="$(best "$personal_url")" ngx_down="$(best "$nginx_url")"

python3 - "$size_mb" "$chunk_mb" "$dd_s" "$library_up" "$personal_up" "$lib_down" "$per_down" "$ngx_down" <<'PY'
import sys
mb, chunk, dd, lib_up, per_up = int(sys.argv[1]), sys.argv[2], *map(float, sys.argv[3:6])
lib_down, per_down, ngx = map(float, sys.argv[6:9])
print(f"{mb} MiB in {chunk} MiB chunks, 3 parallel clients, loopback")
print(f"upload (start, chunks, completion):")
print(f"  library   {mb / lib_up:8.1f} MiB/s   ({lib_up:.2f} s)   library / dd {dd / lib_up:.2f}")
print(f"  personal  {mb / per_up:8.1f} MiB/s   ({per_up:.2f} s)   personal / dd {dd / per_up:.2f}")
print(f"  dd        {mb / dd:8.1f} MiB/s   ({dd:.2f} s, same bytes, same block size)")
print(f"  library / personal {per_up / lib_up:.2f}")
print(f"download through the signed link (best of runs):")
print(f"  library   {lib_down:8.1f} MiB/s   library / nginx {lib_down / ngx:.2f}")
print(f"  personal  {per_down:8.1f} MiB/s   personal / nginx {per_down / ngx:.2f}")
print(f"  nginx     {ngx:8.1f} MiB/s")
print(f"  library / personal {lib_down / per_down:.2f}")
PY
