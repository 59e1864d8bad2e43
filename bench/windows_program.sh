#!/usr/bin/env bash
# The Windows program under Wine against the Linux program on this machine:
# a render of the same 10-minute file, in each input type, through each
# platform's Morvek module into WAV. Two figures each: the whole command's
# wall time (the program's start included; the Wine server kept running, as
# Windows's kernel is), and the render's own, as its summary line gives it.
# Runs alternate between the two programs; each figure is the median of
# RUNS, and the ratios are Windows's over Linux's from this run.
#   bench/windows_program.sh WINBUILD BUILD [RUNS]
# WINE is the wine command (with its environment), WINEPREFIX its prefix.
set -euo pipefail
winbuild=$(cd "$1" && pwd) build=$(cd "$2" && pwd) runs=${3:-7}
: "${WINE:?}" "${WINEPREFIX:?}"
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
work=$winbuild/program-bench
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$wineserver" -p < /dev/null > /dev/null 2>&1
trap '"$wineserver" -k < /dev/null > /dev/null 2>&1 || true' EXIT
sox -n -r 48000 -c 2 -b 24 input.wav synth 600 pinknoise vol 0.5
for f in flac ogg opus mp3; do
    "$build/morvek" render --quiet --plugin "$build/tests/broken_pass_through.so" input.wav "input.$f" > /dev/null
done

# run NAME COMMAND...: appends the wall time and the render's own to NAME.wall and NAME.own.
run() {
    local name=$1 start end line
    shift
    start=$(date +%s.%N)
    line=$("$@" < /dev/null)
    end=$(date +%s.%N)
    echo "$end - $start" | bc >> "$name.wall"
    sed -n 's/.* in \([0-9.]*\) s (.*/\1/p' <<< "$line" >> "$name.own"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

$WINE "$winbuild/morvek.exe" --version < /dev/null > /dev/null  # the prefix awake
printf '%-6s %24s %24s\n' "" "whole command" "the render's own"
printf '%-6s %8s %8s %6s %8s %8s %6s\n' input linux windows ratio linux windows ratio
for f in wav flac ogg opus mp3; do
    rm -f ./*.wall ./*.own
    for _ in $(seq "$runs"); do
        run linux "$build/morvek" render --quiet --plugin "$build/morvekvst.so" "input.$f" out-linux.wav
        run windows $WINE "$winbuild/morvek.exe" render --quiet --plugin "$winbuild/morvekvst.dll" "input.$f" \
            out-windows.wav
    done
    lw=$(median linux.wall) ww=$(median windows.wall) lo=$(median linux.own) wo=$(median windows.own)
    printf '%-6s %7.3fs %7.3fs %5.2fx %7.3fs %7.3fs %5.2fx\n' "$f" "$lw" "$ww" "$(echo "$ww / $lw" | bc -l)" \
        "$lo" "$wo" "$(echo "$wo / $lo" | bc -l)"
done
