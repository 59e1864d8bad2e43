#!/usr/bin/env bash
# The VST 3 SDK's validator on a bundle: every test passed, none failed,
# none that failed to set up (such a test counts as neither, so the whole
# log is read), the bypass parameter listed and no complaint about it. The validator is a development tool kept beside the
# project, not part of it: without it the check says so and is skipped.
#   tests/check_vst3_validator.sh VALIDATOR BUNDLE [OPTIONS...]
# With WINE set, VALIDATOR is a Windows program run under it.
set -uo pipefail
validator=$1
bundle=$2
shift 2
if [ ! -e "$validator" ]; then
    echo "no VST 3 validator at $validator: skipped"
    exit 77
fi
# A Linux validator runs the bundle's module in its own process: both must
# be built for the same processor (the ELF header's machine field).
module=$(find "$bundle/Contents" -name '*.so' -print -quit)
machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
if [ -z "${WINE:-}" ] && [ -n "$module" ] && [ "$(machine "$validator")" != "$(machine "$module")" ]; then
    echo "the validator and $module are built for different processors: skipped"
    exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# (A Windows validator ends its lines with CR LF.)
${WINE:+$WINE} "$validator" "$@" "$bundle" 2>&1 | tr -d '\r' > "$log"
status=${PIPESTATUS[0]}
result=$(grep -E '^Result: [0-9]+ tests passed, [0-9]+ tests failed' "$log" | tail -1)
echo "validator ${*:-(default)}: ${result:-no result line}"
problems=$(grep -inE 'failed to setup|\[Failed\]|^\s*ERROR|does not have a bypass parameter|bypass parameter (is not|was not)' "$log" | head -5)
# The one parameter, the bypass, as a toggle defaulting to off.
if ! grep -qF 'Parameter 000 (id=0): [title="Bypass"] [unit=""] [type = T, default = 0.000000, unit = 0]' "$log"; then
    problems="${problems:+$problems; }no bypass parameter listed"
fi
if [ $status -ne 0 ] || [ -z "$result" ] || ! grep -q ' 0 tests failed$' <<< "$result" || [ -n "$problems" ]; then
    tail -40 "$log"
    echo "FAIL: the validator reports problems (exit $status): ${problems:-see above}" >&2
    exit 1
fi
