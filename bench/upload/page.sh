#!/usr/bin/env bash
# The browser's upload road against curl PUTs to nginx, run by hand: BENCH_SIZE_MB (1024) of
# random bytes sent by the page's chunk protocol (the start, 5 MiB raw chunks to
# /api/file/putfilechunk with the page's number of chunks in flight, one at a time as the page did
# before, and the completion) into a local drive, beside `curl -T` of the same file to nginx's PUT
# on the same disk, and beside PARALLEL curls at once, each sending its share of the file (the same
# bytes in as many requests in flight as the page). Rounds alternate; prints MiB/s of each and
# min/med/max of the ratios, with the load average (the machine is shared). The page's side is a
# client that costs little (each chunk sent from the file with sendfile(2) on a kept-alive
# connection), so that the figure is the server's.
#   bash bench/upload/page.sh [build-folder]   (needs nginx, curl, python3)
# ROUNDS (5), PARALLEL (4: the page's uploader.js) change the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
dravo="${DRAVO:-$build/dravo}"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx curl python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
rounds="${ROUNDS:-5}" parallel="${PARALLEL:-4}" size_mb="${BENCH_SIZE_MB:-1024}"
work="$(mktemp -d "${BENCH_DIR:-$build}/bench-page-upload.XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/source.bin"

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" > "$work/dravo.log" 2>&1 &
pids+=($!)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null
python3 - "$work/home/data/dravo.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
db.execute("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'bench',0,'b','web','linux',0)")
db.execute("update dravo_drive set capacity=1099511627776 where uid=1")
db.commit()
PY
drive="$(python3 -c "import sqlite3; print(sqlite3.connect('$work/home/data/dravo.db').execute('select min(id) from dravo_drive where uid=1').fetchone()[0])")"

# Where the drive keeps its files (relative paths are the program folder's).
store="$(python3 -c "import sqlite3; print(sqlite3.connect('$work/home/data/dravo.db').execute('select p.path from dravo_ploy p, dravo_drive d where d.id=$drive and p.id=d.ployid').fetchone()[0])")"
case "$store" in /*) ;; *) store="$work/home/$store" ;; esac

nport="$(free_port)"
mkdir -p "$work/www/up" "$work/nginx-body"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location /up/ { dav_methods PUT; create_full_put_path on; }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work"
wait_port "$nport"
pids+=("$(cat "$work/nginx.pid")")

# One upload by the page's protocol with N chunks in flight; prints MiB/s. The file's first
# bytes change every round, so that no round is an instant upload of an earlier one.
page() {
  python3 - "$port" "$key" "$drive" "$work/source.bin" "$1" "$2" <<'PY'
import base64, hashlib, hmac, http.client, json, os, sys, threading, time
port, key, drive, path, parallel, name = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
CHUNK, BLOCK, WHOLE = 5242880, 5242880, 52428800
with open(path, "r+b") as f:
    f.write(os.urandom(16))
size = os.path.getsize(path)
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
head = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b(json.dumps({"id": "1", "fzid": "", "device": "bench", "exp": now + 86400, "orig_iat": now}).encode())
token = f"{head}.{body}." + b(hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest())
# The page's content hash: SHA-1 of the whole file up to 50 MiB, else of the first and last 5 MiB
# and two bytes at three places of every block between.
sha = hashlib.sha1()
with open(path, "rb") as f:
    n = (size + BLOCK - 1) // BLOCK
    for i in range(n):
        start, end = i * BLOCK, min(size, (i + 1) * BLOCK)
        if size <= WHOLE or i == 0 or i == n - 1:
            f.seek(start); sha.update(f.read(end - start))
        else:
            for off in (0, 2621440, 5242878):
                f.seek(start + off); sha.update(f.read(2))
digest = sha.hexdigest()
auth = {"Authorization": "Bearer " + token}
def post(route, fields):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", route, json.dumps(fields), {**auth, "Content-Type": "application/json"})
    r = json.loads(c.getresponse().read())
    c.close()
    return r
md5name = hashlib.md5(name.encode()).hexdigest()
count = (size + CHUNK - 1) // CHUNK
t0 = time.monotonic()
start = post("/api/file/create", {"type": "file", "name": name, "driveid": drive, "p_file_id": "root",
                                  "filehash": digest, "filesize": str(size)})
assert start["status"] == 2, start
todo = list(range(count))
lock = threading.Lock()
failed = []
# A lane sends its chunks on one kept-alive connection with sendfile(2), as a client that is not
# the bottleneck would (curl reads the file and writes it to the socket).
import socket
def reply(sock, buf):
    while b"\r\n\r\n" not in buf:
        more = sock.recv(65536)
        if not more: raise IOError("connection closed")
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length": length = int(v)
    while len(rest) < length:
        more = sock.recv(65536)
        if not more: raise IOError("connection closed")
        rest += more
    return status, rest[:length]
def lane():
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    with open(path, "rb") as f:
        while True:
            with lock:
                if not todo or failed: break
                i = todo.pop(0)
            n = min(CHUNK, size - i * CHUNK)
            q = f"hash={digest}&filename={name}&p_file_id=root&driveid={drive}&savename={i}&len={n}&md5name={md5name}"
            sock.sendall((f"PUT /api/file/putfilechunk?{q} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Authorization: Bearer {token}\r\nContent-Length: {n}\r\n\r\n").encode())
            sock.sendfile(f, i * CHUNK, n)
            status, body = reply(sock, b"")
            if status != 200 or json.loads(body).get("status") != 1:
                failed.append(body)
    sock.close()
lanes = [threading.Thread(target=lane) for _ in range(parallel)]
for t in lanes: t.start()
for t in lanes: t.join()
assert not failed, failed[:1]
done = post("/api/file/complateuploadv2", {"hash": digest, "filename": name, "filesize": str(size),
                                           "p_file_id": "root", "driveid": drive})
assert done["status"] == 1, done
print(f"{size / (1 << 20) / (time.monotonic() - t0):.0f}")
PY
}

curl_put() {
  local t0 t1
  rm -f "$work/www/up/"*
  t0="$(date +%s.%N)"
  curl -s -f -T "$work/source.bin" "http://127.0.0.1:$nport/up/source.bin" -o /dev/null
  t1="$(date +%s.%N)"
  rm -f "$work/www/up/"*
  python3 -c "print(f'{$size_mb / ($t1 - $t0):.0f}')"
}

# The file's shares for the curls at once (cut once; their bytes do not change the figure).
share=$(( (size_mb * 1024 * 1024 + parallel - 1) / parallel ))
for i in $(seq 0 $((parallel - 1))); do
  dd if="$work/source.bin" of="$work/share$i" bs=1M iflag=skip_bytes,count_bytes skip=$((i * share)) count=$share status=none
done
# The sources are written back before the first round, which would otherwise share the disk with it.
sync "$work/source.bin" "$work"/share*
curls_put() {
  local t0 t1 cp=()
  rm -f "$work/www/up/"*
  t0="$(date +%s.%N)"
  for i in $(seq 0 $((parallel - 1))); do
    curl -s -f -T "$work/share$i" "http://127.0.0.1:$nport/up/share$i" -o /dev/null &
    cp+=($!)
  done
  for p in "${cp[@]}"; do wait "$p"; done
  t1="$(date +%s.%N)"
  rm -f "$work/www/up/"*
  python3 -c "print(f'{$size_mb / ($t1 - $t0):.0f}')"
}

echo "machine: $(nproc) cores, shared with other developers' builds and tests; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$size_mb MiB, the page's chunk protocol with $parallel chunks in flight and with one, against one curl PUT to nginx and $parallel at once"
: > "$work/results"
for r in $(seq "$rounds"); do
  a="$(page "$parallel" "p$r.bin")"
  c="$(curl_put)"
  s="$(page 1 "s$r.bin")"
  m="$(curls_put)"
  # Each round's uploads leave the disk (their rows stay): it holds one copy at a time.
  find "$store" -maxdepth 3 -name '[ps][0-9]*.bin' -delete 2>/dev/null || true
  echo "round $r: page x$parallel $a MiB/s, curl x1 $c MiB/s, page x1 $s MiB/s, curl x$parallel $m MiB/s   (load $(cut -d' ' -f1 /proc/loadavg))"
  echo "$a $c $s $m" >> "$work/results"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" "$parallel" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
n = sys.argv[2]
mmm = lambda v: f"{min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}"
print("MiB/s, min / med / max: " + ", ".join(f"{k} {mmm([r[i] for r in rows])}" for i, k in
      enumerate([f"page x{n}", "curl x1", "page x1", f"curl x{n}"])))
print(f"ratios, min / med / max (goal >= 1): page x{n} / curl x1 {mmm([a / c for a, c, s, m in rows])}, "
      f"page x{n} / curl x{n} {mmm([a / m for a, c, s, m in rows])}, page x1 / curl x1 {mmm([s / c for a, c, s, m in rows])}, "
      f"page x{n} / page x1 {mmm([a / s for a, c, s, m in rows])}")
PY
