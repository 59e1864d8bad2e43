#!/usr/bin/env bash
# A clean, minimal Debian 12 root of an architecture, from this machine's
# Debian sources, for tests/check_deb.sh to install a package into:
#   tests/make_deb_root.sh ARCH ROOT [CACHE]
# As root. ROOT is made afresh (ROOT.clean then says it is unused). A root of
# another architecture runs its programs through qemu-user, by the kernel's
# binfmt_misc entry for it (`make test-arm64` registers the aarch64 one).
# CACHE, a folder, keeps each clean root as a tarball for a week, so that a
# later root is unpacked instead of installed again (under emulation that
# takes a minute and more).
set -euo pipefail
arch=$1
root=$2
cache=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "making a root needs root (chroot, mount)"
rm -f "$root.clean"

# The root comes from this machine's own Debian 12 sources (its mirror, the
# updates and security suites it uses) through its own apt proxy, which the
# root's apt keeps; Debian's archive only where the machine names none.
sources=()
while read -r line; do
    sources+=("deb $line")
done < <("$(dirname "$0")/../tools/debian-mirrors.sh")
aptopts=()
while read -r option; do
    aptopts+=("--aptopt=$option")
done < <(apt-config dump 2>/dev/null | grep -E '^Acquire::(http|https|ftp)::Proxy' || true)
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
    [ "$(head -1 "$entry")" = enabled ] || fail "$cpu programs cannot be started here: the binfmt_misc entry $entry is disabled"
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
if [ -d "$root" ]; then
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$root"
fi
mkdir -p "$(dirname "$root")"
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
    -o APT::Architecture="$arch" -o APT::Architectures="$arch" update > "$root.log" 2>&1 ||
    { tail -20 "$root.log"; fail "apt-get update of the root's package lists failed"; }
touch "$root.clean"
echo "a clean Debian 12 $arch root from ${sources[*]:-Debian's archive}${aptopts[*]:+, through the machine's apt proxy}, $made"

