#!/usr/bin/env bash
# The Windows module as a DAW finds it: VSTPluginMain its only export,
# undecorated, and only system DLLs imported (no MinGW runtime DLLs, which a
# user's machine does not have).
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(basename "$dll")" = morvekvst.dll ] || fail "module file is named $(basename "$dll")"
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$exports" = "VSTPluginMain " ] || fail "exports are not VSTPluginMain alone: $exports"

imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
for lib in $imports; do
    case ${lib,,} in
        kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-crt-*.dll) ;;
        *) fail "the DLL imports $lib (imports: $imports)" ;;
    esac
done
echo "windows module ok: exports $exports; imports $imports"
