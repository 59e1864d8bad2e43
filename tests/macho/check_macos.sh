#!/usr/bin/env bash
# The macOS bundles checked from Linux: each bundle's folder and Info.plist,
# each slice's structure, exports, imports, minimum system and (arm64) code
# signature, their code free of fused multiply-adds and of AVX outside the
# AVX2 units, then the host checks run over the tests' Mach-O loader on
# every slice (x86_64 natively and under qemu-x86_64 as a processor without
# AVX, arm64 under qemu-aarch64), each render equal to the Linux module's
# to the bit.
#   tests/macho/check_macos.sh MACBUILD LINUXBUILD
#   MACBUILD: the universal bundles, x86_64/ (the slice's build),
#     checks-x86_64/ and checks-arm64/ (the loader's checks);
#   LINUXBUILD: the Linux modules and host checks.
set -uo pipefail
mac=$1 linux=$2
here=$(cd "$(dirname "$0")" && pwd)
objdump=${OBJDUMP:-llvm-objdump-15}
lipo=${LIPO:-llvm-lipo-15}
nm=${NM:-llvm-nm-15}
cxxfilt=${CXXFILT:-llvm-cxxfilt-15}
checker=$mac/checks-x86_64/tests/macho
out=$mac/check
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
ulimit -c 0  # a slice that crashes under qemu leaves no core file behind
rm -rf "$out" && mkdir -p "$out"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$mac/x86_64/CMakeCache.txt")
copyright=$(grep -m1 '^Copyright ' "$here/../../LICENSE")

# What each bundle exports and, per slice, imports: any other name fails,
# so that nothing libSystem lacks (or the bundles should not need) slips in.
declare -A exports=([vst3]="_GetPluginFactory _bundleEntry _bundleExit" [clap]="_clap_entry" [vst]="_VSTPluginMain")
declare -A imports=(
    [vst3-x86_64]="___bzero _calloc _free _memcpy _memmove dyld_stub_binder"
    [vst3-arm64]="_bzero _calloc _free _memcpy _memmove dyld_stub_binder"
    [clap-x86_64]="___bzero _calloc _free _memcpy _memmove _strcmp dyld_stub_binder"
    [clap-arm64]="_bzero _calloc _free _memcpy _memmove _strcmp dyld_stub_binder"
    [vst-x86_64]="___bzero _calloc _free _memcpy dyld_stub_binder"
    [vst-arm64]="_calloc _free _memcpy dyld_stub_binder"
)
declare -A minimum=([x86_64]=10.13 [arm64]=11.0)

for ext in vst3 clap vst; do
    bundle=$mac/Morvek.$ext binary=$mac/Morvek.$ext/Contents/MacOS/Morvek
    # The folder holds the plist, PkgInfo and the binary, nothing else.
    files=$(cd "$bundle" && find . -type f | sort | tr '\n' ' ')
    [ "$files" = "./Contents/Info.plist ./Contents/MacOS/Morvek ./Contents/PkgInfo " ] ||
        fail "Morvek.$ext holds $files"
    [ "$(cat "$bundle/Contents/PkgInfo")" = 'BNDL????' ] || fail "Morvek.$ext: PkgInfo is not BNDL????"
    python3 - "$bundle/Contents/Info.plist" "$ext" "$version" "$copyright" <<'EOF' || fail "Morvek.$ext: Info.plist"
import plistlib, sys
path, ext, version, copyright = sys.argv[1:]
with open(path, "rb") as f:
    got = plistlib.load(f)
want = {"CFBundleDevelopmentRegion": "English", "CFBundleExecutable": "Morvek",
        "CFBundleIdentifier": "com.tovelmark.morvek." + ext, "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": "Morvek", "CFBundlePackageType": "BNDL", "CFBundleSignature": "????",
        "CFBundleShortVersionString": version, "CFBundleVersion": version,
        "LSMinimumSystemVersion": "10.13", "NSHumanReadableCopyright": copyright}
for k in sorted(set(got) | set(want)):
    if got.get(k) != want.get(k):
        sys.exit(f"FAIL: {path}: {k} is {got.get(k)!r}, not {want.get(k)!r}")
EOF

    report=$("$checker/macho_check" "$binary") || fail "Morvek.$ext: $(grep FAIL <<< "$report")"
    grep -qx 'slices x86_64 arm64' <<< "$report" || fail "Morvek.$ext: the slices are not x86_64 and arm64"
    for arch in x86_64 arm64; do
        line() { sed -n "s/^$arch $1 *//p" <<< "$report"; }
        [ "$(line exports)" = "${exports[$ext]}" ] || fail "Morvek.$ext $arch exports $(line exports)"
        [ "$(line imports)" = "${imports[$ext-$arch]}" ] || fail "Morvek.$ext $arch imports $(line imports)"
        [ "$(line minimum | cut -d' ' -f1)" = "${minimum[$arch]}" ] || fail "Morvek.$ext $arch: minimum $(line minimum)"
        "$lipo" -thin "$arch" "$binary" -output "$out/$ext-$arch"
    done
    echo "Morvek.$ext arm64 signature: $(sed -n 's/^arm64 signature //p' <<< "$report")"
    grep -E '^(x86_64|arm64) (imports|minimum)' <<< "$report" | sed "s/^/  Morvek.$ext /"
done

# A signature that no longer matches is seen: one bit of the arm64 code
# flipped in a copy.
copy=$out/flipped
cp "$mac/Morvek.vst/Contents/MacOS/Morvek" "$copy"
slice=$("$checker/macho_check" "$copy" | sed -n 's/^arm64 slice at \([0-9]*\),.*/\1/p')
at=$((slice + 4096 + 100))
byte=$(od -An -tu1 -j "$at" -N1 "$copy" | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 8)))" | dd of="$copy" bs=1 seek="$at" conv=notrunc status=none
if flipped=$("$checker/macho_check" "$copy"); then
    fail "a flipped bit in the arm64 code passes the signature check"
else
    grep -q 'arm64 code signature: page 1 .* does not match its hash' <<< "$flipped" &&
        echo "a bit flipped in page 1 of the arm64 code: the signature check fails there" ||
        fail "the flipped bit was not found in page 1: $flipped"
fi

# No fused multiply-add in any slice.
"$here/../check_no_fused.sh" "$objdump" "$out"/{vst3,clap,vst}-{x86_64,arm64} || status=1

# AVX only in the functions of the units built for AVX2 (the objects that
# hold any VEX-encoded instruction; never the dispatch unit, which asks the
# processor first, nor a binding's), and no weak definition there that the
# linker could pick for a baseline unit's copy; the SSE2 path itself runs
# below on a processor without AVX.
vex() { "$objdump" -d --no-show-raw-insn "$1" | awk '/^[0-9a-f]+ <.*>:$/ { fn = substr($2, 2, length($2) - 3); next }
                                                   $2 ~ /^v/ { print fn }' | sort -u; }
avx2_functions=
for o in $(find "$mac/x86_64/CMakeFiles" -path '*.dir/*' -name '*.o'); do
    [ -n "$(vex "$o")" ] || continue
    case $o in
        */x86/dispatch.cpp.o|*/morvekvst.dir/*|*/morvek_vst3.dir/*|*/morvek_clap.dir/*)
            fail "$(basename "$o"), a baseline unit, holds AVX instructions" ;;
    esac
    weak=$("$nm" -m "$o" | grep 'weak external')
    [ -z "$weak" ] || fail "$(basename "$o"): weak definitions: $weak"
    avx2_functions+=" $("$nm" --defined-only -j "$o" | tr '\n' ' ')"
done
for ext in vst3 clap vst; do
    outside=
    for fn in $(vex "$out/$ext-x86_64"); do
        [[ " $avx2_functions " == *" $fn "* ]] || outside+=" $fn"
    done
    [ -z "$outside" ] || fail "Morvek.$ext x86_64: AVX instructions outside the AVX2 units:$outside"
    echo "Morvek.$ext x86_64: AVX only in $(vex "$out/$ext-x86_64" | "$cxxfilt" -_ | sed 's/(.*//' | paste -sd ' ')"
    # Apple reserves x18 on arm64; the code must not touch it.
    ! "$objdump" -d --no-show-raw-insn "$out/$ext-arm64" | grep -qE '\b[wx]18\b' || fail "Morvek.$ext arm64 uses x18"
done

# The renders: the Linux modules' first, then each slice's through the
# loader, the three runs at once.
mkdir -p "$out/linux"
"$linux/host_check" "$linux/morvekvst.so" "$out/linux/render.raw" >/dev/null &&
    "$linux/host_check" sweep "$linux/morvekvst.so" "$out/linux/sweep.raw" >/dev/null &&
    "$linux/host_check" blocks "$linux/morvekvst.so" "$out/linux/blocks.raw" >/dev/null &&
    "$linux/vst3_check" "$linux/Morvek.vst3" "$linux/morvekvst.so" "$out/linux/vst3.raw" >/dev/null &&
    "$linux/clap_check" "$linux/Morvek.clap" "$linux/morvekvst.so" "$out/linux/clap.raw" >/dev/null ||
    { fail "the Linux modules' renders"; exit 1; }

grep -qw avx2 /proc/cpuinfo && native_path=AVX2 || native_path=SSE2
# Every check of every slice at once, each logged in NAME/CHECK.log: NAME,
# where the slice's checks are, and how they are run.
pids=() logs=()
start() {  # LOG COMMAND...
    "${@:2}" > "$1" 2>&1 &
    pids+=($!) logs+=("$1")
}
run() {
    local name=$1 checks=$2 dir=$out/$1
    shift 2
    mkdir -p "$dir"
    start "$dir/render.log" "$@" "$checks/host_check_macho" "$mac/Morvek.vst" "$dir/render.raw"
    for mode in sweep blocks; do
        start "$dir/$mode.log" "$@" "$checks/host_check_macho" $mode "$mac/Morvek.vst" "$dir/$mode.raw"
    done
    for format in vst3 clap; do
        start "$dir/$format.log" "$@" "$checks/${format}_check_macho" "$mac/Morvek.$format" "$mac/Morvek.vst" \
            "$dir/$format.raw"
    done
}
run x86_64 "$checker" env
run x86_64-sse2 "$checker" qemu-x86_64 -cpu Westmere
run arm64 "$mac/checks-arm64/tests/macho" qemu-aarch64
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "${logs[$i]#"$out"/}: $(grep -m3 -E 'FAIL|macho loader|qemu' "${logs[$i]}" | paste -sd ';')"
done
[ $status -eq 0 ] || exit 1
for name in x86_64 x86_64-sse2 arm64; do
    echo "$name: $(for c in render sweep blocks vst3 clap; do tail -1 "$out/$name/$c.log"; done | sed 's/.*: \([0-9]*\) passed.*/\1/' | paste -sd +) checks passed (render, sweep, blocks, VST 3, CLAP)"
done
# Which block process each x86_64 run took.
"$checker/macho_block_path" "$mac/Morvek.vst" $native_path || fail "natively, the block process is not $native_path"
qemu-x86_64 -cpu Westmere "$checker/macho_block_path" "$mac/Morvek.vst" SSE2 ||
    fail "without AVX, the block process is not SSE2"

printf '%-6s %-22s %10s %8s\n' format slice samples differ
for name in x86_64 x86_64-sse2 arm64; do
    label=$name
    [ "$name" = x86_64 ] && label="x86_64 ($native_path)"
    [ "$name" = x86_64-sse2 ] && label="x86_64 (SSE2, qemu)"
    [ "$name" = arm64 ] && label="arm64 (qemu)"
    for render in render sweep blocks vst3 clap; do
        result=$("$linux/host_check" compare "$out/linux/$render.raw" "$out/$name/$render.raw" 0) ||
            fail "$render on $name: $result"
        format=vst2
        [ "$render" = vst3 ] || [ "$render" = clap ] && format=$render
        printf '%-6s %-22s %10s %8s  (%s)\n' "$format" "$label" \
            "$(sed -n 's/.* over \([0-9]*\) samples.*/\1/p' <<< "$result")" \
            "$(sed -n 's/.*(\([0-9]*\) differ).*/\1/p' <<< "$result")" "$render"
    done
done
[ $status -eq 0 ] && echo "macOS bundles: every check passed"
exit $status
