#!/usr/bin/env bash
# The presence benchmarks of presence.sh, run by hand for two builds of them in alternating rounds
# (ROUNDS, 5), e.g. the code before a change and after it: each round runs the hub alone (how soon
# a newcomer's "online" comes after CLOSING disconnects) and end to end (CONNECTIONS websockets,
# CLOSING closed at once, until the observer has every "offline"), first with one build, then
# with the other. Prints each figure and min/med/max per build, with the load average (the
# machine may be shared). A folder holds bench_ws_presence and bench_ws_presence_server.
#   bash bench/ws/presence_rounds.sh BEFORE-FOLDER [AFTER-FOLDER]   (default after: build/bench/ws)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before="${1:?the folder of the benchmarks to compare with}"
after="${2:-$here/../../build/bench/ws}"
rounds="${ROUNDS:-5}" connections="${CONNECTIONS:-10000}" closing="${CLOSING:-5000}"
for d in "$before" "$after"; do
  for b in bench_ws_presence bench_ws_presence_server; do
    [ -x "$d/$b" ] || { echo "no $b in $d (cmake --build build --target $b)"; exit 1; }
  done
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

declare -A hub e2e
for r in $(seq "$rounds"); do
  echo "round $r, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  for side in before after; do
    d="$before"; [ "$side" = after ] && d="$after"
    # The hub's own log lines (users without a row) go to its output too: only the figure is kept.
    ms="$("$d/bench_ws_presence" "$closing" 2>/dev/null | sed -n 's/.*disconnects: \([0-9]*\) ms.*/\1/p')"
    s="$("$d/bench_ws_presence_server" --connections "$connections" --closing "$closing" 2>&1 |
      sed -n 's/.*every "offline" after \([0-9.]*\) s.*/\1/p')"
    echo "  $side: hub alone ${ms:-?} ms, end to end ${s:-?} s"
    hub[$side]+="${ms:-nan} "
    e2e[$side]+="${s:-nan} "
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
summary() {
  python3 - "$@" <<'PY'
import statistics, sys
label, unit, values = sys.argv[1], sys.argv[2], [float(v) for v in sys.argv[3:]]
print(f"  {label}: min {min(values):g} {unit}, med {statistics.median(values):g} {unit}, max {max(values):g} {unit}")
PY
}
for side in before after; do
  echo "$side:"
  # shellcheck disable=SC2086
  summary "hub alone" ms ${hub[$side]}
  # shellcheck disable=SC2086
  summary "end to end" s ${e2e[$side]}
done
