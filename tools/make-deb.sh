#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, native or
# cross-built:
#   tools/make-deb.sh BUILD OUTDIR
# The package is for the processor the tree was built for, as CMake recorded
# it in BUILD/package-target.txt (never the machine this runs on): its
# architecture, the VST 3 bundle's module folder and the strip used follow
# from it. The tree is installed into a staging root under /usr; the package gets a
# copyright file with the licence, a changelog, the manual page compressed,
# stripped binaries, md5sums, and its dependencies computed from the
# binaries by dpkg-shlibdeps. lintian then checks it (quietly about being
# run as root, as in a CI container) and fails the build on
# any error. OUTDIR/morvek_VERSION_ARCH.deb appears only when all of that
# succeeded; BUILD/package.path names it.
set -euo pipefail
build=$1
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
target() { sed -n "s/^$1=//p" "$build/package-target.txt"; }
[ -f "$build/package-target.txt" ] || { echo "make-deb: $build/package-target.txt is missing: not a Linux build tree" >&2; exit 1; }
processor=$(target processor)
vst3_folder=$(target vst3_folder)
strip=$(target strip)
vendor=$(target vendor)
# Debian's name for the architecture of the GNU system the tree targets.
arch=$(dpkg-architecture -t "$processor-linux-gnu" -qDEB_HOST_ARCH)
name=morvek_${version}_${arch}.deb
stage=$build/stage
rm -rf "$stage"
DESTDIR=$(cd "$build" && pwd)/stage cmake --install "$build" --prefix /usr > /dev/null

doc=$stage/usr/share/doc/morvek
# The licence goes into the copyright file, where Debian looks for it.
rm "$doc/LICENSE"
{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: morvek"
    echo "Upstream-Contact: $vendor"
    echo
    echo "Files: *"
    echo "Copyright: 2026 $vendor"
    echo "License: $vendor"
    sed -e '1,2d' -e 's/^$/./' -e 's/^/ /' "$src/LICENSE"
} > "$doc/copyright"
{
    echo "morvek ($version) stable; urgency=medium"
    echo
    echo "  * Morvek $version: the VST 2.x module, the VST 3 bundle, the CLAP plug-in,"
    echo "    the LV2 bundle and the morvek program."
    echo
    echo " -- $vendor <packages@tovelmark.com>  $(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$doc/changelog.gz"
gzip -9n "$stage/usr/share/man/man1/morvek.1"

vst3=usr/lib/vst3/Morvek.vst3/Contents/$vst3_folder/Morvek.so
binaries=(usr/bin/morvek usr/lib/vst/morvekvst.so usr/lib/lv2/morvek.lv2/morvek.so "$vst3" usr/lib/clap/Morvek.clap)
(cd "$stage" && "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
    "${binaries[@]}")
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/morvek"


# Dependencies from the binaries, as Debian's own packages compute them: for
# another architecture than this machine's, from that architecture's
# libraries (installed beside the native ones) and read with its objdump.
work=$build/shlibdeps
rm -rf "$work"
mkdir -p "$work/debian"
printf 'Source: morvek\n\nPackage: morvek\nArchitecture: any\n' > "$work/debian/control"
stage=$(cd "$stage" && pwd)
depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${binaries[@]/#/-e$stage/}" 2> errors |
              sed -n 's/^shlibs:Depends=//p') || { cat "$work/errors" >&2; echo "make-deb: dpkg-shlibdeps failed" >&2; exit 1; }
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: morvek
Version: $version
Architecture: $arch
Maintainer: $vendor <packages@tovelmark.com>
Installed-Size: $size
Depends: $depends
Section: sound
Priority: optional
Description: stereo saturation effect as VST 2.x, VST 3, CLAP and LV2 plug-ins
 Morvek is a stereo audio effect with a fixed character: three resonant
 peaks per channel, a waveshaper whose drive rises with the level, a
 "turbo" peak blended in with the level, a level-dependent gain and a tanh
 soft clipper. It has no sound controls: what it does to a sound depends
 only on how loud the sound is. The VST 3, CLAP and LV2 plug-ins offer a
 click-free bypass, which hosts show as their own bypass button.
 .
 This package installs the VST 2.x module (/usr/lib/vst/morvekvst.so),
 the VST 3 bundle (/usr/lib/vst3/Morvek.vst3), the CLAP plug-in
 (/usr/lib/clap/Morvek.clap) and the LV2 plug-in (/usr/lib/lv2/morvek.lv2,
 urn:tovelmark:morvek), where hosts such as Ardour, Bitwig, Reaper, Carla
 and Qtractor find them, and the morvek
 program, which renders audio files through any VST 2.x effect, runs one
 live as a JACK client (morvek live; jackd or PipeWire's JACK), shows what
 a host learns of an effect and measures its response.
CONTROL
(cd "$stage" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs -d '\n' md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
tmp=$(mktemp --suffix=.deb "$out/.morvek-XXXXXX")
trap 'rm -f "$tmp"' EXIT
dpkg-deb --root-owner-group -Zxz --build "$stage" "$tmp" > /dev/null
lintian --allow-root --fail-on error "$tmp" 2>&1 | tee "$build/lintian.txt" || {
    echo "make-deb: lintian reports errors (above)" >&2
    exit 1
}
chmod 0644 "$tmp"
mv "$tmp" "$out/$name"
trap - EXIT
realpath "$out/$name" > "$build/package.path"
echo "built $out/$name"
