#!/usr/bin/env bash
# Fuzzes the AddressSanitizer build of the server (`make asan`) by hand: a fresh program folder,
# the routes fuzzer and the heads fuzzer side by side against it for MINUTES (default 30), then a
# stop in order (so that leaks are reported too). Prints both fuzzers' summaries, the server's exit
# status and the sanitizer reports it wrote (in <build>/sanitizer/, each named by its kind and pid).
# Not part of `make test`.
#   bash tests/fuzz/run-asan.sh [build-folder]     (MINUTES=30 SEED=1 HEAD_CLIENTS=4)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:-$root/build-asan}")"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (make asan first)"; exit 1; }
minutes="${MINUTES:-30}" seed="${SEED:-1}"
supp="$root/tests/sanitizers"
reports="$build/sanitizer"
mkdir -p "$reports"

work="$(mktemp -d /tmp/dravo-fuzz.XXXXXX)"
dpid=""
# The fuzzers' and the server's logs are kept in <build>/fuzz-last/.
cleanup() {
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
  rm -rf "$build/fuzz-last" && mkdir -p "$build/fuzz-last"
  cp "$work"/*.log "$build/fuzz-last/" 2>/dev/null || true
  cp -r "$work/home/logs" "$build/fuzz-last/server-logs" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 600); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

port="$(free_port)"
mkdir -p "$work/home/conf"
key="$(python3 -c 'import secrets; print(secrets.token_hex(20))')"
printf 'port: "%s"\npasswordkey: %s\n' "$port" "$key" > "$work/home/conf/config.yaml"
before="$(ls "$reports" | wc -l)"
(cd "$work/home" && DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:log_path=$reports/asan" \
  LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:log_path=$reports/ubsan" \
  exec "$dravo" > "$work/dravo.log" 2>&1) &
dpid=$!
wait_port "$port"
started="$(date +%s)"
python3 "$here/routes.py" "http://127.0.0.1:$port" --minutes "$minutes" --seed "$seed" > "$work/routes.log" 2>&1 &
rpid=$!
# The heads fuzzer waits for the routes fuzzer's installation.
sleep 5
python3 "$here/heads.py" "127.0.0.1:$port" --minutes "$minutes" --seed "$seed" --clients "${HEAD_CLIENTS:-4}" > "$work/heads.log" 2>&1 &
hpid=$!
rc=0
wait "$rpid" || rc=1
wait "$hpid" || rc=1
echo "== routes fuzzer"; grep -v '^round ' "$work/routes.log" | tail -60; grep '^round ' "$work/routes.log" | tail -1
echo "== heads fuzzer"; grep -v ' heads$' "$work/heads.log" | tail -40
echo "fuzzed for $(( $(date +%s) - started )) s"
kill -TERM "$dpid" 2>/dev/null || true
status=0
wait "$dpid" || status=$?
dpid=""
echo "server exit status: $status"
grep -iE 'ERROR: AddressSanitizer|runtime error|LeakSanitizer' "$work/dravo.log" | head -20 || true
echo "sanitizer reports written: $(( $(ls "$reports" | wc -l) - before ))"
ls -t "$reports" | head -n "$(( $(ls "$reports" | wc -l) - before ))"
exit "$rc"
