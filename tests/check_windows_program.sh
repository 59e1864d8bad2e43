#!/usr/bin/env bash
# The Windows program under Wine against the Linux one: the same input files
# (WAV, FLAC, Ogg Vorbis, Opus and MP3, as the Linux libraries wrote them)
# rendered through each platform's module give the same samples, to the bit,
# and every type the same bytes; patterns are expanded; a file named in another script, in a folder whose
# path is over 260 characters, renders as well; the analysis says the same.
#   tests/check_windows_program.sh WINBUILD BUILD REFS
# WINE is the wine command (with its prefix and environment).
set -euo pipefail
winbuild=$(cd "$1" && pwd) build=$(cd "$2" && pwd) refs=$(cd "$3" && pwd)
: "${WINE:?}"
exe=$winbuild/morvek.exe
work=$winbuild/program-check
rm -rf "$work" && mkdir -p "$work"
cd "$work"

failed=0
same_samples() {  # same_samples WHAT LINUX-FILE WINDOWS-FILE
    "$build/codec_check" decode "$2" "$2.raw" && "$build/codec_check" decode "$3" "$3.raw" &&
        echo "$1:" && "$build/host_check" compare "$2.raw" "$3.raw" 0 || { echo "FAIL: $1" >&2; failed=1; }
}
linux() { "$build/morvek" render --quiet --plugin "$build/morvekvst.so" "$@" > /dev/null; }
windows() { $WINE "$exe" render --quiet --plugin "$winbuild/morvekvst.dll" "$@" > /dev/null; }

for f in wav flac ogg opus mp3; do
    linux --encoding float "$refs/codecs/check.$f" "linux-$f.wav"
    windows --encoding float "$refs/codecs/check.$f" "windows-$f.wav"
    same_samples "a render of $f" "linux-$f.wav" "windows-$f.wav"
done
# Every type written: the same bytes (Ogg's random serial numbers aside),
# as the two builds of the libraries write them.
mkdir linux-out windows-out
for f in wav aiff flac ogg opus mp3; do
    linux "$refs/codecs/check.$f" "linux-out/check.$f"
    windows "$refs/codecs/check.$f" "windows-out/check.$f"
done
linux --bitrate 192 "$refs/codecs/check.wav" linux-out/check-cbr.mp3
windows --bitrate 192 "$refs/codecs/check.wav" windows-out/check-cbr.mp3
"$build/codec_check" same linux-out windows-out || { echo "FAIL: the outputs differ" >&2; failed=1; }

# Another script, and a path longer than Windows's old limit of 260.
deep=$(printf 'a-folder-with-a-long-name-%02d/' $(seq 1 10))
mkdir -p "$deep"
cp "$refs/codecs/check.flac" "$deep/入力 ü.flac"
windows --encoding float "$deep/入力 ü.flac" "$deep/出力 ü.wav"
echo "path of ${#deep} characters and more"
same_samples "a render in a long path, named in other scripts" linux-flac.wav "$deep/出力 ü.wav"
[ -z "$(find "$deep" -name '.morvek-*')" ] || { echo "FAIL: staged files left in $deep" >&2; failed=1; }

# Patterns, which the command prompt leaves to the program: every file the
# pattern matches (check-cbr.mp3 not), and one that matches nothing is not
# found.
expanded=$($WINE "$exe" render --dry-run --plugin "$winbuild/morvekvst.dll" --out-dir windows-out \
    "linux-out/check.*" < /dev/null | tr -d '\r')
listed=$(sed -n 's|.* into windows-out/\(.*\)$|\1|p' <<< "$expanded" | sort | tr '\n' ' ')
[ "$listed" = "check.aiff check.flac check.mp3 check.ogg check.opus check.wav " ] &&
    echo "a pattern: $listed" || { echo "FAIL: the pattern gave: $expanded" >&2; failed=1; }
status=0
none=$($WINE "$exe" render --dry-run --out-dir windows-out "nothing*.wav" < /dev/null 2>&1) || status=$?
[ "$status" -eq 4 ] && grep -q "nothing\*.wav: not found" <<< "$none" && echo "a pattern of nothing: not found" ||
    { echo "FAIL: a pattern of nothing gave $status: $none" >&2; failed=1; }

# The analysis: the same summary (its spectra's last bits may differ: FFTW's
# twiddles come from each platform's C library).
"$build/morvek" analyze --plugin "$build/morvekvst.so" --out linux-analysis > /dev/null
$WINE "$exe" analyze --plugin "$winbuild/morvekvst.dll" --out windows-analysis > /dev/null
diff linux-analysis/summary.txt windows-analysis/summary.txt && echo "analysis: the same summary" ||
    { echo "FAIL: the analyses' summaries differ" >&2; failed=1; }
exit $failed
