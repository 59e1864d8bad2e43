#!/usr/bin/env bash
# make install, make uninstall and make clean as a user runs them, with a
# home folder and build trees of the check's own:
# - a per-user install puts every file under the home folder, and says so
#   when ~/.local/bin is not on PATH (and only then);
# - a later `cmake --install BUILD --prefix /usr` (staged) puts nothing in
#   the home folder: the per-user folders do not stay in CMake's cache;
# - make uninstall removes that per-user install's files, not the later
#   install's; run again, it succeeds and changes nothing;
# - make clean removes the build folders and keeps dist/.
#   tests/check_make_install.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$(realpath "$1")
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/home" "$work/stage"
work=$(realpath "$work")
home=$work/home
build=$work/build
# A make of its own, not a job of the make that may be running the tests.
unset MAKEFLAGS MFLAGS MAKELEVEL
log=$work/make.log
mk() {
    HOME=$home make -C "$src" --no-print-directory BUILD="$build" JOBS=4 "$@" > "$log" 2>&1 ||
        fail "make $*: $(tail -5 "$log")"
}
files() { find "$1" \( -type f -o -type l \) | sort; }

mk install
for f in .local/bin/morvek .vst/morvekvst.so .vst3/Morvek.vst3/Contents/"$(uname -m)"-linux/Morvek.so \
         .clap/Morvek.clap .lv2/morvek.lv2/manifest.ttl .local/share/man/man1/morvek.1; do
    [ -f "$home/$f" ] || fail "make install put no ~/$f in place"
done
grep -q "^note: $home/.local/bin is not on PATH" "$log" || fail "make install did not say that ~/.local/bin is not on PATH"
PATH=$home/.local/bin:$PATH mk install
! grep -q 'not on PATH' "$log" || fail "make install says ~/.local/bin is not on PATH while it is: $(grep 'not on PATH' "$log")"
installed=$(files "$home")

DESTDIR=$work/stage cmake --install "$build" --prefix /usr > "$log" 2>&1 || fail "cmake --install: $(tail -5 "$log")"
[ -f "$work/stage/usr/lib/vst/morvekvst.so" ] && [ -f "$work/stage/usr/lib/clap/Morvek.clap" ] ||
    fail "cmake --install --prefix /usr after make install put the plug-ins elsewhere: $(files "$work/stage")"
[ ! -e "$work/stage$home" ] || fail "cmake --install --prefix /usr put files in the home folder: $(files "$work/stage$home")"
[ "$(files "$home")" = "$installed" ] || fail "cmake --install --prefix /usr changed the home folder"
staged=$(files "$work/stage")

mk uninstall
[ -z "$(files "$home")" ] || fail "make uninstall left: $(files "$home")"
[ ! -e "$home/.lv2/morvek.lv2" ] && [ ! -e "$home/.vst3/Morvek.vst3" ] || fail "make uninstall left the bundles' folders"
[ "$(files "$work/stage")" = "$staged" ] || fail "make uninstall removed files of another install than make install's"
mk uninstall
grep -q '^nothing to remove' "$log" || fail "make uninstall, run again, says: $(cat "$log")"
[ "$(files "$work/stage")" = "$staged" ] || fail "make uninstall, run again, removed files"

tree=$work/tree
mkdir -p "$tree/dist" "$tree/build/x" "$tree/build-win" "$tree/build-arm64"
touch "$tree/dist/morvek_1_amd64.deb"
make -C "$tree" -f "$src/Makefile" --no-print-directory clean > "$log" 2>&1 || fail "make clean: $(cat "$log")"
[ ! -e "$tree/build" ] && [ ! -e "$tree/build-win" ] && [ ! -e "$tree/build-arm64" ] ||
    fail "make clean left build folders: $(ls "$tree")"
[ -f "$tree/dist/morvek_1_amd64.deb" ] || fail "make clean removed dist/"

rm -rf "$work"
echo "make install (per-user, with the PATH note), a later system install, make uninstall twice, make clean: ok"
