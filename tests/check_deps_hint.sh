#!/usr/bin/env bash
# tools/deps.sh for a user who is not root and has no password-less sudo:
# it names the missing packages and the command that installs them, and
# that command works as pasted. dpkg, apt-get and sudo are stand-ins here
# that hold to what the real ones require: a package of another
# architecture installs only once dpkg knows that architecture and apt's
# lists have been fetched since.
#   tests/check_deps_hint.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$(realpath "$1")
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/bin"
work=$(realpath "$work")
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" > "$work/bin/$1"; chmod +x "$work/bin/$1"; }
stub id '[ "${1:-}" = -u ] && echo 1000 || exec /usr/bin/id "$@"'
stub sudo '[ "$*" = "-n true" ] && exit 1; exec "$@"'
stub dpkg-query 'exit 1'
stub dpkg "state=$work/state"'
case "$1" in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) cat "$state.arches" 2>/dev/null || true ;;
--add-architecture) echo "$2" >> "$state.arches"; rm -f "$state.updated" ;;
*) exit 2 ;;
esac'
stub apt-get "state=$work/state"'
case "$1" in
update) touch "$state.updated" ;;
install)
    shift
    for p in "$@"; do
        case "$p" in
        -*) ;;
        *:*) { [ -f "$state.updated" ] && grep -qx "${p#*:}" "$state.arches" 2>/dev/null; } ||
                 { echo "E: Unable to locate package $p" >&2; exit 100; } ;;
        esac
    done
    echo "$*" > "$state.installed" ;;
*) exit 2 ;;
esac'
export PATH=$work/bin:$PATH

out=$("$src/tools/deps.sh" build arm64 2>&1) && fail "tools/deps.sh succeeded without root or sudo: $out"
command=$(sed -n 's/^install them with: //p' <<< "$out")
[ -n "$command" ] || fail "tools/deps.sh names no command: $out"
bash -c "$command" > "$work/run.log" 2>&1 || fail "the command it names fails as pasted: $command: $(cat "$work/run.log")"
for p in libc6:arm64 libsndfile1-dev:arm64 g++-aarch64-linux-gnu cmake; do
    grep -qw -- "$p" "$work/state.installed" || fail "the command it names does not install $p: $command"
done
rm -rf "$work"
echo "tools/deps.sh without root: the command it names works as pasted: $command"
