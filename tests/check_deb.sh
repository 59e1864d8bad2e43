#!/usr/bin/env bash
# The Debian package on a clean system: the package installed with apt (so
# that its dependencies resolve) in a minimal Debian 12 root of its
# architecture, made by tests/make_deb_root.sh, used there, scanned by the
# host's Ardour (a package for the machine's own architecture), and purged.
#   tests/check_deb.sh PACKAGE.deb ROOT PROGRAM
# As root. ROOT is removed when the check passes; PROGRAM is a build tree's
# morvek for this machine, whose render the installed one must equal (a
# package for another architecture runs its programs under qemu-user).
set -euo pipefail
deb=$(realpath "$1")
root=$2
program=$(realpath "$3")
fail() { echo "FAIL: $*" >&2; exit 1; }
# Two WAV files with the same chunks byte for byte, but for the time a float
# file's peak chunk records it was written.
sameAudio() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
def chunks(path):
    data = open(path, "rb").read()
    out, at = [], 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        out.append((name, body[:4] + body[8:] if name == b"PEAK" else body))  # bytes 4-8: the time
        at += 8 + size + (size & 1)
    return data[:4], data[8:12], out
sys.exit(0 if chunks(sys.argv[1]) == chunks(sys.argv[2]) else 1)
PY
}
[ "$(id -u)" -eq 0 ] || fail "the clean-system check needs root (chroot, mount)"
[ "$(stat -c %a "$deb")" = 644 ] || fail "$deb has mode $(stat -c %a "$deb"), not 644"
# lintian has nothing at all to say, not even at the informational level.
notes=$(lintian --allow-root -I "$deb" 2>&1) || fail "lintian: $notes"
[ -z "$notes" ] || fail "lintian reports: $notes"

# A proxy given in the environment reaches apt in the root too.
proxies=()
for v in http_proxy https_proxy ftp_proxy no_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY NO_PROXY; do
    [ -z "${!v:-}" ] || proxies+=("$v=${!v}")
done
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "${proxies[@]}" "$@"; }
# (The root's package database read with this machine's dpkg-query: no
# emulation needed.)
root_query() { dpkg-query --admindir="$root/var/lib/dpkg" "$@"; }

# The root is one tests/make_deb_root.sh made for the package's
# architecture, not used since.
arch=$(dpkg-deb -f "$deb" Architecture)
[ -e "$root.clean" ] || fail "$root is not a clean root made by tests/make_deb_root.sh (or it has been used)"
rm "$root.clean"
[ "$(root_query -W -f='${Architecture}' dpkg)" = "$arch" ] || fail "$root is not an $arch root"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root apt-get install -y -q --no-install-recommends "/tmp/$name" lilv-utils > "$root/tmp/install.log" 2>&1 ||
    { tail -20 "$root/tmp/install.log"; fail "apt-get install of $name failed"; }
echo "installed $name and its dependencies in a clean Debian 12 $arch root"

version=$(dpkg-deb -f "$deb" Version)
[ "$(in_root morvek --version)" = "morvek $version" ] || fail "morvek --version: $(in_root morvek --version)"
info=$(in_root morvek info)
grep -q 'module:      /usr/bin/../lib/vst/morvekvst.so' <<< "$info" || fail "morvek info found another module: $info"
grep -q 'effect:      "Morvek"' <<< "$info" || fail "morvek info: $info"

# The demo rendered inside equals the build tree's render of it, byte for
# byte but for the time in the peak chunk.
in_root mkdir -p /tmp/demo
in_root morvek demo --quiet /tmp/demo > /dev/null
here=$(mktemp -d)
"$program" demo --quiet "$here" > /dev/null
sameAudio "$root/tmp/demo/morvek-demo-wet.wav" "$here/morvek-demo-wet.wav" ||
    fail "the installed program renders other bits than the build tree's"
rm -rf "$here"
echo "morvek --version, info and a render inside: ok, the render bit-identical to the build tree's"

plugins=$(in_root lv2ls)
grep -qx 'urn:tovelmark:morvek' <<< "$plugins" || fail "lv2ls does not list urn:tovelmark:morvek"
echo "lv2ls lists urn:tovelmark:morvek"

# Ardour's scanner, on the host, indexes the root's /usr/lib/vst (modules
# of the host's own architecture only).
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "the package is for $arch: the host's Ardour cannot load its modules, its scan is skipped"
elif [ -x /usr/lib/ardour7/ardour-vst-scanner ]; then
    home=$(mktemp -d)
    for module in "$root"/usr/lib/vst/*.so; do
        HOME=$home XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config LD_LIBRARY_PATH=/usr/lib/ardour7 \
            /usr/lib/ardour7/ardour-vst-scanner -q "$module" > /dev/null 2>&1 || fail "Ardour's scanner failed on $module"
    done
    grep -rqs 'name="Morvek"' "$home/cache" || fail "Ardour's scan of $root/usr/lib/vst did not find Morvek"
    scan=$(HOME=$home XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config LD_LIBRARY_PATH=/usr/lib/ardour7 \
        /usr/lib/ardour7/ardour-vst3-scanner -f -v "$root/usr/lib/vst3/Morvek.vst3" 2>&1) ||
        fail "Ardour's VST 3 scanner failed on the root's /usr/lib/vst3/Morvek.vst3: $scan"
    grep -q 'Found Plugin' <<< "$scan" || fail "Ardour's scanner does not find Morvek in the root's /usr/lib/vst3: $scan"
    rm -rf "$home"
    echo "Ardour's scanners find Morvek in the root's /usr/lib/vst and /usr/lib/vst3"
else
    echo "no Ardour: its scan of the installed module is skipped"
fi

# Without /proc the program cannot name an unnamed file: it writes under a
# hidden name instead. A render succeeds that way, and a failed one (a NaN
# in the input, found while writing) leaves no hidden file.
python3 - "$root/tmp/nan.wav" <<'PY'
import struct, sys
frames = [0.25, -0.25] * 1000 + [float("nan"), 0.0] + [0.5, -0.5] * 1000
data = struct.pack("<%df" % len(frames), *frames)
fmt = struct.pack("<HHIIHH", 3, 2, 48000, 48000 * 8, 8, 32)
riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
open(sys.argv[1], "wb").write(b"RIFF" + struct.pack("<I", len(riff)) + riff)
PY
umount "$root/proc"
in_root mkdir -p /tmp/noproc
in_root morvek render --quiet /tmp/demo/morvek-demo-dry.wav /tmp/noproc/wet.wav > /dev/null ||
    fail "a render without /proc failed"
sameAudio "$root/tmp/noproc/wet.wav" "$root/tmp/demo/morvek-demo-wet.wav" || fail "the render without /proc differs"
status=0
in_root morvek render --quiet /tmp/nan.wav /tmp/noproc/nan-out.wav 2> /dev/null || status=$?
[ $status -eq 4 ] || fail "a render of a NaN without /proc exits $status, not 4"
[ "$(ls -A "$root/tmp/noproc")" = "wet.wav" ] || fail "left in the folder without /proc: $(ls -A "$root/tmp/noproc")"
mount -t proc proc "$root/proc"
echo "without /proc: a render under a hidden name, and a failed one leaves nothing"

# Purged, nothing of the package is left.
files=$(root_query -L morvek)
in_root apt-get purge -y -q morvek > /dev/null 2>&1 || fail "apt-get purge morvek failed"
left=()
while read -r f; do
    [ -n "$f" ] || continue
    if [ -f "$root$f" ] || [ -L "$root$f" ]; then
        left+=("$f")
    elif [ -d "$root$f" ] && [ -z "$(root_query -S "$f" 2>/dev/null)" ] && [ -z "$(ls -A "$root$f")" ]; then
        left+=("$f/")
    fi
done <<< "$files"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "apt-get purge morvek leaves none of its files"

umount "$root/proc"
trap - EXIT
rm -rf "$root" "$root.log"
echo "debian package ok: $name (the check took $SECONDS s)"
