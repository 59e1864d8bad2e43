#!/usr/bin/env bash
# The CLAP plug-in in clap-info, a third-party CLAP host utility kept beside
# the project (not part of it; without it the check says so and is skipped):
# every listing mode exits 0, and the plug-in shows its identity, its
# stereo main input and output ports, its one parameter (the bypass) and
# its state.
#   tests/check_clap_info.sh CLAP_INFO PLUGIN.clap
set -uo pipefail
tool=$1
plugin=$(realpath "$2")
if [ ! -x "$tool" ]; then
    echo "no clap-info at $tool: skipped"
    exit 77
fi
# clap-info loads the plug-in into its own process: both must be built for
# the same processor (the ELF header's machine field).
machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
if [ "$(machine "$tool")" != "$(machine "$plugin")" ]; then
    echo "clap-info and $plugin are built for different processors: skipped"
    exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
# Only the plug-in's own folder is searched, beside the defaults.
export CLAP_PATH=$(dirname "$plugin")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for mode in "" "--brief" "--create false" "--announce-extensions true" "--descriptions false" \
            "--params false --note-ports false --other-ext false"; do
    # shellcheck disable=SC2086
    "$tool" $mode "$plugin" > "$out" 2>&1 || fail "clap-info $mode $plugin exits $?: $(tail -5 "$out")"
    for want in '"id" : "com.tovelmark.morvek"' '"name" : "Morvek"' '"vendor" : "Tovelmark"' \
                '"features" : \[ "audio-effect", "stereo", "distortion" \]'; do
        [ "$mode" = "--descriptions false" ] && break
        grep -q "$want" "$out" || fail "clap-info $mode: no $want"
    done
done
"$tool" "$plugin" > "$out" 2>&1
for want in '"input-port-count" : 1' '"output-port-count" : 1' '"port-type" : "stereo"' '"channel-count" : 2' \
            'CLAP_AUDIO_PORT_IS_MAIN'; do
    grep -q "$want" "$out" || fail "clap-info: the ports lack $want"
done
# One parameter, the bypass, and the state it is kept in.
params=$(grep -A20 '"clap.params"' "$out")
for want in '"param-count" : 1' '"flags" : \[ "stepped", "bypass", "auto" \]' '"id" : "0x0"' '"name" : "Bypass"' \
            '"current" : 0.0' '"default" : 0.0' '"max" : 1.0' '"min" : 0.0'; do
    grep -q "$want" <<< "$params" || fail "clap-info: the parameters lack $want"
done
grep -A3 '"clap.state"' "$out" | grep -q '"bytes-written" : 12' || fail "clap-info: no 12-byte state"
for mode in -l -s --search-path; do
    "$tool" $mode > "$out" 2>&1 || fail "clap-info $mode exits $?"
done
"$tool" -l > "$out" 2>/dev/null
grep -q "\"$plugin\"" "$out" || fail "clap-info -l does not list $plugin"
"$tool" -s > "$out" 2>/dev/null
grep -q 'com.tovelmark.morvek' "$out" || fail "clap-info -s does not describe Morvek"
echo "clap-info: every mode exits 0; Morvek com.tovelmark.morvek by Tovelmark, stereo in and out, one parameter (Bypass: stepped, bypass, auto), a 12-byte state"
