#!/usr/bin/env bash
# Windows programs under Wine say only what they say: a program run through
# tools/wine-prefix.sh in a prefix not yet made (as the first one of
# `make test-windows` is) writes its own output and nothing else, and so
# does the next one.
#   tests/check_wine_quiet.sh WINE WORK_DIR
set -uo pipefail
wine=$1
work=$2
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$wine" ]; then
    echo "no Wine at $wine: skipped"
    exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for run in "in a prefix not yet made" "in the prefix made"; do
    "$here/tools/wine-prefix.sh" "$wine" hostname > "$work/out" 2> "$work/err" || fail "hostname $run exits $?: $(cat "$work/err")"
    [ -s "$work/out" ] || fail "hostname $run printed nothing"
    [ ! -s "$work/err" ] || fail "Wine $run says on standard error: $(cat "$work/err")"
done
"$(dirname "$wine")/wineserver" -k 2> /dev/null || true
rm -rf "$work"
echo "under Wine, a program in a new prefix and in a made one prints its own output only"
