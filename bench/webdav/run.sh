#!/usr/bin/env bash
# WebDAV benchmark, run by hand: our server on a local drive beside Apache mod_dav_fs serving the
# same folder on the same machine in the same run:
#   1. PROPFIND Depth 1 of a folder of FILES files (best of RUNS);
#   2. a GET of a 1 GiB file and a PUT of 1 GiB (best of RUNS each).
# Prints the seconds of both servers, the ratio dravo/apache, and dravo's peak memory.
#   bash bench/webdav/run.sh [build-folder]     (needs apache2, curl, sqlite3, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in apache2 curl sqlite3 python3; do command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "missing $p"; exit 1; }; done
runs="${RUNS:-3}" files="${FILES:-10000}" size=$((1 << 30))

work="$(mktemp -d /tmp/dravo-bench-webdav.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/apache.pid" ] && kill "$(cat "$work/apache.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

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
head -c "$size" /dev/urandom > "$root/big.bin"
head -c "$size" /dev/urandom > "$work/upload.bin"
sqlite3 "$db" "insert into dravo_webdav (name,uid,driveid,fileid,path,password) values ('bench',1,1,'root','','benchpass')"
chmod -R a+rwX "$root"
mkdir -p "$work/lock" && chmod 777 "$work/lock"

aport="$(free_port)"
mods=/usr/lib/apache2/modules
cat > "$work/apache.conf" <<APC
ServerRoot "$work"
PidFile $work/apache.pid
ErrorLog $work/apache-error.log
Listen 127.0.0.1:$aport
ServerName 127.0.0.1
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
LoadModule dav_lock_module $mods/mod_dav_lock.so
DAVLockDB $work/lock/davlock
User www-data
Group www-data
DocumentRoot "$root"
<Directory "$root">
  Dav On
  Require all granted
</Directory>
APC
apache2 -f "$work/apache.conf" -k start
wait_port "$aport"

dravo_url="http://admin:benchpass@127.0.0.1:$port/webdav"
apache_url="http://127.0.0.1:$aport"

# Best of the runs, in seconds.
best() {
  local best=""
  for _ in $(seq "$runs"); do
    read -r code t < <(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$@")
    case "$code" in 2*) ;; *) echo "HTTP $code from: $*" >&2; exit 1 ;; esac
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best="$t"; fi
  done
  echo "$best"
}
line() {
  printf '%-28s dravo %8.3f s   apache %8.3f s   ratio %5.2f\n' "$1" "$2" "$3" "$(python3 -c "print($2/$3)")"
}

n_d="$(curl -s -X PROPFIND -H 'Depth: 1' "$dravo_url/many/" | grep -oE '<D:response[ >]' | wc -l || true)"
n_a="$(curl -s -X PROPFIND -H 'Depth: 1' "$apache_url/many/" | grep -oE '<D:response[ >]' | wc -l || true)"
echo "PROPFIND responses: dravo $n_d, apache $n_a"
line "PROPFIND Depth 1 ($files)" "$(best -X PROPFIND -H 'Depth: 1' "$dravo_url/many/")" \
  "$(best -X PROPFIND -H 'Depth: 1' "$apache_url/many/")"
line "GET 1 GiB" "$(best "$dravo_url/big.bin")" "$(best "$apache_url/big.bin")"
line "PUT 1 GiB" "$(best -T "$work/upload.bin" "$dravo_url/up.bin")" "$(best -T "$work/upload.bin" "$apache_url/up-a.bin")"
cmp -s "$work/upload.bin" "$root/up.bin" && echo "PUT content: same bytes" || echo "PUT content: DIFFERS"
echo "dravo peak memory: $(grep VmHWM /proc/$dpid/status | awk '{print $2, $3}')"
