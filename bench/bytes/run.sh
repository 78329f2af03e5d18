#!/usr/bin/env bash
# Where the bytes go, in one run, each figure beside its reference on the same machine and disk:
#   1. WebDAV (bench/webdav/run.sh): PROPFIND Depth 1 of 10,000 entries beside nginx dav-ext, a
#      1 GiB PUT beside nginx's dav PUT (neither syncs the body), and the PUT body's write loop
#      by piece size from 16 KiB to 1 MiB beside dd with the same block size;
#   2. the browser's upload road (bench/upload/page.sh): 1 GiB in 5 MiB chunks four at once and
#      one at a time, beside one `curl -T` of the same file to nginx and four at once (each a
#      quarter of it);
#   3. instant uploads (bench/upload/bench_instant): 10,000 into one folder over one kept-alive
#      connection, beside sqlite3 running the same inserts, one transaction each; then what one
#      instant upload asks of the database and the disk (bench/upload/instant_statements.sh);
#   4. opening 10,048 websockets (157 users of 64 devices) through the server's loop, in seconds
#      per thousand (bench/ws/presence_server; no reference: the figure is whether it stays flat).
# Every part alternates its rounds with the reference and prints min/median/max and the load.
#   bash bench/bytes/run.sh [build-folder]     (ROUNDS: rounds of 1 and 2, 5 by default)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
rounds="${ROUNDS:-5}"
cmake --build "$build" -j"${JOBS:-3}" --target dravo bench_pieces bench_instant bench_ws_presence_server >/dev/null
echo "== WebDAV"
RUNS="$rounds" bash "$here/../webdav/run.sh" "$build"
echo "== the browser's upload road"
ROUNDS="$rounds" bash "$here/../upload/page.sh" "$build"
echo "== instant uploads"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/tests/upload/bench_instant" "${FILES:-10000}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$here/../upload/instant_statements.sh" "$build"
echo "== opening websockets"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
(ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
 "$build/bench/ws/bench_ws_presence_server" --connections "${SOCKETS:-10048}" --per-user 64 --closing 0)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
