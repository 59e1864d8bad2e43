#!/usr/bin/env bash
# Run by ctest after the tests (the build tree's CTestCustom.cmake): one
# line for each skipped test saying why, which ctest itself shows only
# with -V. The reasons come from the run's log: a GoogleTest skip's message,
# or the last line of a check that exits 77 (which ends in ": skipped").
#   tests/report_skips.sh BUILD_DIR
# While this step runs, ctest is still writing the run's log, under a
# temporary name that it gives its final name afterwards (the log of that
# name is the previous run's).
log=$1/Testing/Temporary/LastTest.log
[ -f "$log.tmp" ] && log=$log.tmp
[ -f "$log" ] || exit 0
awk '
function report(   i, j, why) {
    why = ""
    for (i = 1; i <= n; ++i)
        if (out[i] ~ /^\[  SKIPPED \] /) {
            for (j = 1; j <= n; ++j)
                if (out[j] ~ /: Skipped$/) {
                    for (i = j + 1; i <= n && out[i] != "" && out[i] !~ /^\[  SKIPPED \] /; ++i)
                        why = why (why == "" ? "" : " ") out[i]
                    break
                }
            if (why == "")
                why = "skipped, no reason given"
            break
        }
    if (why == "" && n > 0 && out[n] ~ /: skipped$/)
        why = out[n]
    if (why == "")
        return
    if (!shown++)
        print "\nWhy the tests above were skipped:"
    print "  " name ": " why
}
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
/^Output:$/ { getline; inside = 1; n = 0; next }
inside && /^<end of output>$/ { inside = 0; while (n > 0 && out[n] == "") --n; report(); next }
inside { out[++n] = $0 }
' "$log"
exit 0
