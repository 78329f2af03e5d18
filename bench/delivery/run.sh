#!/usr/bin/env bash
# File delivery benchmark, run by hand: a 1 GiB file through a signed /getfile link, beside nginx
# serving the same file on the same machine in the same run:
#   1. one whole download at a time (best of RUNS, curl to /dev/null);
#   2. CONNS concurrent range downloads of RANGE bytes at random offsets (wrk, SECS seconds).
# Prints MiB/s of both servers and the ratio dravo/nginx.
#   bash bench/delivery/run.sh [build-folder]     (needs wrk, nginx, curl, sqlite3, python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in wrk nginx curl sqlite3 python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
runs="${RUNS:-3}" conns="${CONNS:-64}" threads="${THREADS:-4}" secs="${SECS:-10}" range="${RANGE:-1048576}"
size=$((1 << 30))

work="$(mktemp -d /tmp/dravo-bench-delivery.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
mkdir -p "$work/home/conf"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 exec "$dravo" > "$work/dravo.log" 2>&1) &
pids+=($!)
wait_port "$port"
curl -s -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"sqltype":"sqlite","cachetype":"memery","adminname":"admin","adminpassword":"x"}' >/dev/null

# The file: 1 GiB of random bytes in the administrator's folder, also served by nginx.
policy="$(sqlite3 "$work/home/data/dravo.db" "select path from dravo_ploy where id=1")"
case "$policy" in /*) ;; *) policy="$work/home/$policy" ;; esac
mkdir -p "$policy/1" "$work/www"
head -c "$size" /dev/urandom > "$policy/1/big.bin"
ln "$policy/1/big.bin" "$work/www/big.bin" 2>/dev/null || cp "$policy/1/big.bin" "$work/www/big.bin"
chmod 755 "$work/www"; chmod 644 "$work/www/big.bin"
sqlite3 "$work/home/data/dravo.db" "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,
  category,size,type,path,deep) values (1,1,'bench1','root','big.bin','bin',1,'others',$size,'file','/big.bin',1)"
link="$(python3 - "$key" <<'PY'
import base64, hashlib, hmac, sys
path = "/getfile/bench1/big.bin"
sig = base64.urlsafe_b64encode(hmac.new(sys.argv[1].encode(), f"{path}:0".encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
print(f"{path}?expires=0&sign={sig}")
PY
)"

nport="$(free_port)"
cat > "$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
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

dravo_url="http://127.0.0.1:$port$link"
nginx_url="http://127.0.0.1:$nport/big.bin"
for u in "$dravo_url" "$nginx_url"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$u")"
  [ "$got" = "200 $size" ] || { echo "no full answer from $u: $got"; exit 1; }
done

# Best of the runs, in MiB/s.
whole() {
  local best=0
  for _ in $(seq "$runs"); do
    s="$(curl -s -o /dev/null -w '%{speed_download}' "$1")"
    best="$(python3 -c "print(max($best, $s / 1048576))")"
  done
  echo "$best"
}
echo "one 1 GiB download (best of $runs)"
a="$(whole "$dravo_url")"; b="$(whole "$nginx_url")"
python3 -c "print(f'  dravo {$a:.0f} MiB/s, nginx {$b:.0f} MiB/s, ratio {$a/$b:.2f}')"

cat > "$work/range.lua" <<LUA
math.randomseed(os.time())
request = function()
  local first = math.random(0, $size - $range - 1)
  return wrk.format("GET", nil, { Range = "bytes=" .. first .. "-" .. (first + $range - 1) })
end
LUA
# MiB/s of a wrk run from its byte total; a run with failed answers counts as no result.
rate() {
  awk -v secs="$secs" '/Non-2xx/ {bad=1}
    /requests in/ {v=$5; u=v; gsub(/[0-9.]/,"",u); gsub(/[A-Za-z]/,"",v);
      m=(u=="GB")?1024:(u=="MB")?1:(u=="KB")?1/1024:1/1048576; t=v*m}
    END {if (bad) {print "wrk saw failed answers" > "/dev/stderr"; print 0} else print t/secs}'
}
echo "$conns concurrent range downloads of $range bytes (${secs}s)"
a="$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$work/range.lua" "$dravo_url" | rate)"
b="$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$work/range.lua" "$nginx_url" | rate)"
python3 -c "print(f'  dravo {$a:.0f} MiB/s, nginx {$b:.0f} MiB/s, ratio {$a/max($b,1):.2f}')"
