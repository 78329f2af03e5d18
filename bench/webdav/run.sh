#!/usr/bin/env bash
# WebDAV benchmark, run by hand: our server on a local drive beside nginx's own WebDAV (the dav
# module's PUT, and PROPFIND of the dav-ext module, Debian's libnginx-mod-http-dav-ext) serving
# the same folder on the same machine in the same run, the two in turn (dravo, nginx, dravo, ...):
#   1. PROPFIND Depth 1 of a folder of FILES files;
#   2. a GET of a 1 GiB file and a PUT of 1 GiB;
#   3. the PUT body's write loop by piece size (16 KiB to 1 MiB) beside dd with the same block
#      size on the same disk (bench_pieces).
# Neither server syncs a PUT body (nor does dd): both leave it to the page cache's writeback.
# PIECE_RUNS (RUNS) sets the rounds of 3; PIECE_RUNS=0 leaves it out. ONLY=propfind runs 1 alone
# (no 1 GiB files are made).
# Prints the seconds of both servers (min, median and max of RUNS rounds), nginx/dravo of each
# round's pair (min/median/max; above 1: dravo is faster), the load, and dravo's peak memory.
#   bash bench/webdav/run.sh [build-folder]     (needs nginx, the dav-ext module, curl, sqlite3, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
dravo="$(realpath "${DRAVO:-$build/dravo}")"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in nginx curl sqlite3 python3; do command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "missing $p"; exit 1; }; done
davext=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -f "$davext" ] || { echo "missing $davext (libnginx-mod-http-dav-ext)"; exit 1; }
runs="${RUNS:-5}" files="${FILES:-10000}" size=$((1 << 30))

work="$(mktemp -d /tmp/dravo-bench-webdav.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 exec "$dravo" > "$work/dravo.log" 2>&1) &
dpid=$!
pids+=($dpid)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null

db="$work/home/data/dravo.db"
policy="$(sqlite3 "$db" "select path from dravo_ploy where id=1")"
case "$policy" in /*) ;; *) policy="$work/home/$policy" ;; esac
root="$policy/1"
mkdir -p "$root/many"
python3 - "$root/many" "$files" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "f%05d.txt" % i), "w") as f:
        f.write("x" * 100)
PY
only="${ONLY:-}"
if [ "$only" != propfind ]; then
  head -c "$size" /dev/urandom > "$root/big.bin"
  head -c "$size" /dev/urandom > "$work/upload.bin"
fi
sqlite3 "$db" "insert into dravo_webdav (name,uid,driveid,fileid,path,password) values ('bench',1,1,'root','','benchpass')"
chmod -R a+rwX "$root"
mkdir -p "$work/lock" && chmod 777 "$work/lock"

nport="$(free_port)"
mkdir -p "$work/nginx-body"
cat > "$work/nginx.conf" <<NGC
load_module $davext;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nport;
    root $root;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
  }
}
NGC
nginx -p "$work" -c "$work/nginx.conf"
wait_port "$nport"

dravo_url="http://admin:benchpass@127.0.0.1:$port/webdav"
nginx_url="http://127.0.0.1:$nport"

# One request's seconds.
once() {
  read -r code t < <(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$@")
  case "$code" in 2*) ;; *) echo "HTTP $code from: $*" >&2; exit 1 ;; esac
  echo "$t"
}
# The same request to both servers in turn, RUNS rounds: `pair NAME "DRAVO ARGS" "NGINX ARGS"`
# (each a string of curl arguments, split on spaces).
pair() {
  local name="$1" d=() n=() da na
  read -r -a da <<< "$2"
  read -r -a na <<< "$3"
  for _ in $(seq "$runs"); do
    d+=("$(once "${da[@]}")")
    n+=("$(once "${na[@]}")")
  done
  python3 - "$name" "${d[*]}" "${n[*]}" <<'PY'
import statistics, sys
name, d, n = sys.argv[1], list(map(float, sys.argv[2].split())), list(map(float, sys.argv[3].split()))
mmm = lambda v: "%7.3f/%7.3f/%7.3f" % (min(v), statistics.median(v), max(v))
r = [b / a for a, b in zip(d, n)]
print("%-26s dravo %s s   nginx %s s   nginx/dravo %5.2f/%5.2f/%5.2f" % (name, mmm(d), mmm(n), min(r), statistics.median(r), max(r)))
PY
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   (times: min/median/max of $runs runs)"
n_d="$(curl -s -X PROPFIND -H 'Depth: 1' "$dravo_url/many/" | grep -oE '<D:response[ >]' | wc -l || true)"
n_n="$(curl -s -X PROPFIND -H 'Depth: 1' "$nginx_url/many/" | grep -oE '<D:response[ >]' | wc -l || true)"
echo "PROPFIND responses: dravo $n_d, nginx $n_n"
pair "PROPFIND Depth 1 ($files)" "-X PROPFIND -H Depth:1 $dravo_url/many/" "-X PROPFIND -H Depth:1 $nginx_url/many/"
if [ "$only" != propfind ]; then
  pair "GET 1 GiB" "$dravo_url/big.bin" "$nginx_url/big.bin"
  pair "PUT 1 GiB" "-T $work/upload.bin $dravo_url/up.bin" "-T $work/upload.bin $nginx_url/up-n.bin"
  cmp -s "$work/upload.bin" "$root/up.bin" && echo "PUT content: same bytes" || echo "PUT content: DIFFERS"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "dravo peak memory: $(grep VmHWM /proc/$dpid/status | awk '{print $2, $3}')"
if [ "${PIECE_RUNS:-$runs}" = 0 ] || [ "$only" = propfind ]; then
  :
elif [ -x "$build/tests/webdav/bench_pieces" ]; then
  echo "load before the write loop by piece size: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/tests/webdav/bench_pieces" "$work/upload.bin" "$work/pieces" "${PIECE_RUNS:-$runs}"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
else
  echo "(no $build/tests/webdav/bench_pieces: build it for the write loop by piece size)"
fi
