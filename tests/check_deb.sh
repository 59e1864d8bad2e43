#!/usr/bin/env bash
# The Debian package on a clean system: a minimal Debian 12 root of the
# package's architecture made from this machine's Debian sources, the
# package installed there with apt (so that its dependencies resolve), used,
# scanned by the host's Ardour (for the machine's own architecture), and
# purged.
#   tests/check_deb.sh PACKAGE.deb ROOT PROGRAM [CACHE]
# As root. ROOT is made afresh, and removed when the check passes; PROGRAM is
# a build tree's morvek for this machine, whose render the installed one must
# equal. A root of another architecture runs its programs through qemu-user,
# by the kernel's binfmt_misc entry for it (`make test-arm64` registers the
# aarch64 one). CACHE, a folder, keeps each clean root as a tarball for a
# week, so that a later check unpacks it instead of installing it again
# (under emulation that takes a minute and more).
set -euo pipefail
deb=$(realpath "$1")
root=$2
program=$(realpath "$3")
cache=${4:-}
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

# The root comes from this machine's own Debian 12 sources (its mirror, the
# updates and security suites it uses) through its own apt proxy, which the
# root's apt keeps; Debian's archive only where the machine names none.
sources=()
while read -r line; do
    sources+=("$line")
done < <(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(CODENAME) $(COMPONENT)' \
             'Created-By: Packages' 'Origin: Debian' 2>/dev/null | grep -E '^deb [^ ]+ bookworm(-[a-z]+)? ' | sort -u)
aptopts=()
while read -r option; do
    aptopts+=("--aptopt=$option")
done < <(apt-config dump 2>/dev/null | grep -E '^Acquire::(http|https|ftp)::Proxy' || true)
# A proxy given in the environment reaches apt in the root too.
proxies=()
for v in http_proxy https_proxy ftp_proxy no_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY NO_PROXY; do
    [ -z "${!v:-}" ] || proxies+=("$v=${!v}")
done
arch=$(dpkg-deb -f "$deb" Architecture)
# The same root as debootstrap makes for Debian 12 (/bin, /lib and /sbin
# links into /usr, not the usrmerge package's conversion), dpkg without
# fsync: a root made for one check.
mmopts=(--quiet --variant=apt --arch="$arch" --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr
        --dpkgopt=force-unsafe-io "${aptopts[@]}")
# A cached root is one made by the same options from the same sources, less
# than a week ago.
tarball=
if [ -n "$cache" ]; then
    key=$(printf '%s\n' "${mmopts[@]}" "${sources[@]}" | sha256sum | cut -c1-16)
    tarball=$cache/debian12-$arch-$key.tar
fi
# Programs of another architecture run through the kernel's entry for them.
# Without its F flag the kernel opens the entry's interpreter by its path
# inside the root: a static qemu goes there (from qemu-user-static, which
# cannot be installed beside qemu-user-binfmt: the two conflict).
interpreter=
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    cpu=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH)
    cpu=${cpu%%-*}
    entry=/proc/sys/fs/binfmt_misc/qemu-$cpu
    [ -e "$entry" ] || fail "$cpu programs cannot be started here: no binfmt_misc entry $entry (make test-arm64 registers it)"
    if ! grep -qE '^flags: [A-Z]*F' "$entry"; then
        interpreter=$(sed -n 's/^interpreter //p' "$entry")
        qemu=/usr/bin/qemu-$cpu-static
        if [ ! -x "$qemu" ]; then
            version=$(apt-cache policy qemu-user-static | sed -n 's/^ *Candidate: //p')
            [ -n "$version" ] && [ "$version" != "(none)" ] || fail "no qemu-user-static package to take qemu-$cpu-static from"
            qemu=${cache:-$(dirname "$root")}/qemu-$cpu-static_$version
            if [ ! -x "$qemu" ]; then
                fetch=$(mktemp -d)
                (cd "$fetch" && apt-get download -q -o APT::Sandbox::User=root qemu-user-static > download.log 2>&1) ||
                    { tail -5 "$fetch/download.log"; rm -rf "$fetch"; fail "apt-get download qemu-user-static failed"; }
                mkdir -p "$(dirname "$qemu")"
                dpkg-deb --fsys-tarfile "$fetch"/qemu-user-static_*.deb | tar -xO "./usr/bin/qemu-$cpu-static" > "$fetch/qemu"
                chmod 0755 "$fetch/qemu"
                find "$(dirname "$qemu")" -maxdepth 1 -name "qemu-$cpu-static_*" -delete
                mv "$fetch/qemu" "$qemu"
                rm -rf "$fetch"
            fi
        fi
        printf -v hook 'mkdir -p "$1"%q && cp %q "$1"%q' "$(dirname "$interpreter")" "$qemu" "$interpreter"
        mmopts+=("--setup-hook=$hook")
    fi
    # (mmdebstrap's own check of the emulation needs arch-test; the entry is known to be there.)
    mmopts+=(--skip=check/qemu)
fi
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "${proxies[@]}" "$@"; }

if [ -d "$root" ]; then
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$root"
fi
if [ -n "$tarball" ] && [ -n "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
    mkdir -p "$root"
    tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$tarball"
    [ -z "$interpreter" ] || { mkdir -p "$root$(dirname "$interpreter")" && cp "$qemu" "$root$interpreter"; }
    made="unpacked from $tarball"
else
    mmdebstrap "${mmopts[@]}" bookworm "$root" "${sources[@]}" > "$root.log" 2>&1 ||
        { tail -30 "$root.log"; fail "mmdebstrap failed (its output: $root.log)"; }
    if [ -n "$tarball" ]; then
        mkdir -p "$cache"
        part=$(mktemp "$tarball.XXXXXX")
        tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' ${interpreter:+--exclude=".$interpreter"} \
            -cf "$part" . && mv "$part" "$tarball" || { rm -f "$part"; exit 1; }
        # Roots made by other options or from other sources are not used again.
        find "$cache" -maxdepth 1 -name "debian12-$arch-*.tar" ! -name "$(basename "$tarball")" -delete
    fi
    made="made"
fi
# The root's package lists, fetched by this machine's apt into the root from
# the root's sources (the same files its own apt would fetch, without the
# quarter of a minute that takes under emulation).
apt-get -q -o Dir="$(realpath "$root")" -o Dir::State::Status="$(realpath "$root")/var/lib/dpkg/status" \
    -o APT::Architecture="$arch" -o APT::Architectures="$arch" update > "$root/tmp/install.log" 2>&1 ||
    { tail -20 "$root/tmp/install.log"; fail "apt-get update of the root's package lists failed"; }
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
echo "a clean Debian 12 $arch root from ${sources[*]:-Debian's archive}${aptopts[*]:+, through the machine's apt proxy}, $made"

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root apt-get install -y -q --no-install-recommends "/tmp/$name" lilv-utils >> "$root/tmp/install.log" 2>&1 ||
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
# (The root's package database read with this machine's dpkg-query: no
# emulation needed.)
root_query() { dpkg-query --admindir="$root/var/lib/dpkg" "$@"; }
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
