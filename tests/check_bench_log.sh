#!/usr/bin/env bash
# The benchmark's report written to a file, as into a log, holds no
# terminal escape codes, even where TERM names a colour terminal (one
# benchmark, briefly).
#   tests/check_bench_log.sh BENCH LOG
set -uo pipefail
TERM=xterm-256color "$1" --benchmark_filter='^plain/32/' --benchmark_min_time=0.001 > "$2" 2>&1 ||
    { cat "$2"; echo "FAIL: $1 exits $?" >&2; exit 1; }
grep -q 'plain/32' "$2" || { cat "$2"; echo "FAIL: no plain/32 in the report" >&2; exit 1; }
if grep -q $'\033' "$2"; then
    echo "FAIL: the report written to $2 holds escape codes: $(grep -c $'\033' "$2") lines" >&2
    exit 1
fi
echo "the benchmark's report in a file holds no escape codes"
