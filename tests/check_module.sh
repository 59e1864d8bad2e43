#!/usr/bin/env bash
# The module file as a host finds it: its name, its one export, and the
# libraries it needs at run time (libc and libm, no C++ runtime).
set -euo pipefail
module=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(basename "$module")" = morvekvst.so ] || fail "module file is named $(basename "$module")"

exports=$(nm -D --defined-only "$module" | awk '{print $2" "$3}' | sort)
[ "$exports" = "T VSTPluginMain" ] || fail "exports are not VSTPluginMain alone: $exports"

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in $needed; do
    case $lib in
        libc.so.6|libm.so.6) ;;
        *) fail "module needs $lib (needs: $needed)" ;;
    esac
done
echo "module ok: exports VSTPluginMain, needs $needed"
