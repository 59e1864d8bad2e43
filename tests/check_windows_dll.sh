#!/usr/bin/env bash
# A Windows module as a DAW finds it: its entry points its only exports,
# undecorated, and only system DLLs imported (no MinGW runtime DLLs, which a
# user's machine does not have). And no x87 instruction in its code: the
# host's x87 precision and rounding then cannot reach the module's results.
#   tests/check_windows_dll.sh DLL [EXPORT...]   (default: VSTPluginMain)
# A Windows program is checked for its imports alone (its arithmetic is
# not a module's):
#   tests/check_windows_dll.sh --program EXE
set -euo pipefail
program=no
if [ "$1" = --program ]; then
    program=yes
    shift
fi
dll=$1
shift
if [ $program = yes ]; then
    wanted=
else
    wanted=$(printf '%s\n' "${@:-VSTPluginMain}" | sort | tr '\n' ' ')
fi
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fail() { echo "FAIL: $*" >&2; exit 1; }

dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$exports" = "$wanted" ] || fail "$(basename "$dll") exports $exports, not $wanted"

imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
# A program may also use the system's other libraries that every Windows
# has (the shell's path functions, the registry, sockets).
for lib in $imports; do
    case ${lib,,} in
        kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-crt-*.dll) ;;
        advapi32.dll|shell32.dll|shlwapi.dll|user32.dll|ole32.dll|ws2_32.dll|bcrypt.dll)
            [ $program = yes ] || fail "$(basename "$dll") imports $lib (imports: $imports)" ;;
        *) fail "$(basename "$dll") imports $lib (imports: $imports)" ;;
    esac
done
if [ $program = yes ]; then
    echo "windows program $(basename "$dll") ok: imports $imports"
    exit 0
fi
# x87 arithmetic, loads and stores; the constructor and destructor lists are
# data that the disassembler also shows.
x87=$("$objdump" -d "$dll" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = $2; next }
    fn != "<__CTOR_LIST__>:" && fn != "<__DTOR_LIST__>:" &&
    $0 ~ /\t(fld|fst|fild|fist|fbld|fbst|fadd|fsub|fmul|fdiv|fsin|fcos|fsincos|fptan|fpatan|fyl2x|f2xm1|fscale|fsqrt|frndint|fprem|fxch|fcom|fucom|fldcw|fnstcw)[a-z0-9]*( |$)/ { print fn " " $0 }')
[ -z "$x87" ] || fail "x87 instructions in the module: $(printf '%s\n' "$x87" | head -3)"
echo "windows module $(basename "$dll") ok: exports $exports; imports $imports; no x87 instruction"
