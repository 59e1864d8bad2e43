#!/usr/bin/env bash
# A module file as a host finds it: its name, its one export, and the
# libraries it needs at run time (libc and libm, no C++ runtime).
#   check_module.sh MODULE FILENAME EXPORT
set -euo pipefail
module=$1 name=$2 symbol=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(basename "$module")" = "$name" ] || fail "module file is named $(basename "$module"), not $name"

exports=$(nm -D --defined-only "$module" | awk '{print $2" "$3}' | sort)
[ "$exports" = "T $symbol" ] || fail "exports are not $symbol alone: $exports"

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in $needed; do
    case $lib in
        libc.so.6|libm.so.6) ;;
        *) fail "$name needs $lib (needs: $needed)" ;;
    esac
done
echo "$name ok: exports $symbol, needs $needed"
