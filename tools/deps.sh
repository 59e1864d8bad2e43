#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, where missing:
#   tools/deps.sh PURPOSE...   build, test, bench, fuzz, windows, package, arm64
# As root (or with password-less sudo) through apt-get; otherwise names the
# packages and stops.
set -euo pipefail

declare -A purpose=(
    # The program and the plug-ins: what `make` and `make demo` need.
    [build]="cmake make gcc g++ binutils pkgconf libsndfile1-dev libcli11-dev libfftw3-dev lv2-dev"
    # The tests: GoogleTest, the analysis plots rendered and read back,
    # third-party VST 2.x effects and instruments to host (LSP, Zam, DPF),
    # the LV2 tools, Ardour as a host, Python for the check that reads the
    # modules' code.
    [test]="libgtest-dev librsvg2-bin libpng-dev lsp-plugins-vst zam-plugins dpf-plugins-vst lilv-utils sordi ardour python3"
    # The benchmark, the third-party effects it times, the copy it times a
    # render against.
    [bench]="libbenchmark-dev zam-plugins sox"
    # The fuzz targets: libFuzzer and the sanitizers.
    [fuzz]="clang-14 libclang-rt-14-dev"
    # The Windows module and its check under Wine.
    [windows]="g++-mingw-w64-x86-64-posix wine64 python3"
    # The Debian package, its checks, and a clean system to install it in.
    [package]="dpkg-dev lintian mmdebstrap python3"
    # The Linux aarch64 build: the cross compiler, the arm64 libraries beside
    # the native ones (multiarch), and qemu-user to run its tests, with the
    # kernel's binary-format entry so that programs the tests start run too.
    [arm64]="python3 g++-aarch64-linux-gnu qemu-user qemu-user-binfmt libc6:arm64 libstdc++6:arm64 libsndfile1-dev:arm64 libfftw3-dev:arm64 libgtest-dev:arm64 libpng-dev:arm64 lv2-dev:arm64 libcli11-dev"
)

[ $# -gt 0 ] || { echo "usage: tools/deps.sh PURPOSE... (${!purpose[*]})" >&2; exit 2; }
wanted=()
for p in "$@"; do
    [ -n "${purpose[$p]+x}" ] || { echo "tools/deps.sh: unknown purpose '$p' (${!purpose[*]})" >&2; exit 2; }
    read -ra list <<< "${purpose[$p]}"
    wanted+=("${list[@]}")
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo)
else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages of another architecture need it known to dpkg before the update.
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
    if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${sudo[@]}" dpkg --add-architecture "$arch"
    fi
done
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
