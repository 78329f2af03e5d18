#!/usr/bin/env bash
# After a test run that failed: the lines of each failed test's output that tell why (assertions,
# aborts, what a peer check found), so that the end of the run's output says it without a re-run.
# usage: failed-tests.sh BUILD_DIR
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; after = 0; inout = 0; last1 = last2 = last3 = ""; next }
  /^Output:$/ { inout = 1; getline; next }
  /^<end of output>$/ { inout = 0; next }
  inout {
    # The lines of an assertion follow its "Failure" line.
    if (after > 0 || $0 ~ /Failure|Expected|Which is|Value of|Actual|expected|error|abort|futex|what\(\)|outlived|Timeout|\[  FAILED/)
      if (n < 12) keep[++n] = substr($0, 1, 300)
    after = ($0 ~ /: Failure$/) ? 4 : after - 1
    last3 = last2; last2 = last1; last1 = substr($0, 1, 300)
    next
  }
  /^Test (Failed|Not Run)/ {
    print "=== " name
    for (i = 1; i <= n; i++) print "  " keep[i]
    if (n == 0) { if (last3 != "") print "  " last3; if (last2 != "") print "  " last2; if (last1 != "") print "  " last1 }
  }
' "$log" | head -n 80
