#!/usr/bin/env bash
# No fused multiply-add in a module's or the program's code: a fused
# operation rounds once where the arithmetic is defined with two roundings,
# so its presence means some unit was compiled with contraction on. Reads the disassembly of each
# FILE with the toolchain's objdump (x86: the vfmadd family; aarch64: fmadd,
# fmsub, their negations and the vector fmla and fmls).
#   tests/check_no_fused.sh OBJDUMP FILE...
set -uo pipefail
objdump=$1
shift
status=0
for file in "$@"; do
    code=$("$objdump" -d --no-show-raw-insn "$file") || { echo "FAIL: cannot disassemble $file" >&2; exit 1; }
    fused=$(grep -cE $'\t''(v?f(n?m(add|sub))[0-9a-z]*|fml[as])\b' <<< "$code")
    if [ "$fused" -ne 0 ]; then
        grep -E $'\t''(v?f(n?m(add|sub))[0-9a-z]*|fml[as])\b' <<< "$code" | head -5
        echo "FAIL: $file has $fused fused multiply-add instructions" >&2
        status=1
    else
        echo "$file: no fused multiply-add"
    fi
done
exit $status
