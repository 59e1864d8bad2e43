#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, where missing:
#   tools/deps.sh PURPOSE...   build, test, bench, fuzz, windows, win-libs, package, arm64, macos,
#                              macos-check, web
# As root (or with password-less sudo) through apt-get; otherwise names the
# packages and stops.
set -euo pipefail

declare -A purpose=(
    # The program and the plug-ins: what `make` and `make demo` need.
    [build]="cmake make gcc g++ binutils pkgconf libsndfile1-dev libcli11-dev libfftw3-dev libjack-jackd2-dev lv2-dev"
    # The tests: GoogleTest, JACK servers for morvek live (jackd2's dummy
    # driver, and PipeWire's JACK run headless), the analysis plots rendered
    # and read back,
    # third-party VST 2.x effects and instruments to host (LSP, Zam, DPF),
    # the LV2 tools, Ardour as a host, Python for the checks of the build's
    # compile commands and of the modules' code.
    [test]="libgtest-dev jackd2 pipewire pipewire-jack librsvg2-bin libpng-dev lsp-plugins-vst zam-plugins dpf-plugins-vst lilv-utils sordi ardour python3"
    # The benchmark, the third-party effects it times, the copy it times a
    # render against, and GNU time, which reports each command's peak memory.
    [bench]="libbenchmark-dev zam-plugins sox time bc"
    # The fuzz targets: libFuzzer and the sanitizers.
    [fuzz]="clang-14 libclang-rt-14-dev"
    # The Windows modules, their setup program (NSIS) and their checks under
    # Wine (Python for the one that reads the modules' code).
    [windows]="g++-mingw-w64-x86-64-posix wine64 nsis python3"
    # The Windows program's libraries, built from Debian's source packages
    # (tools/win-libs.sh): apt fetches them, dpkg-source unpacks them with
    # Debian's patches, the autotools regenerate two of their builds, CMake
    # builds libsndfile; pkg-config gives their link line.
    [win-libs]="apt dpkg-dev autoconf automake libtool make cmake pkgconf g++-mingw-w64-x86-64-posix"
    # The Debian package, its checks, and a clean system to install it in.
    [package]="dpkg-dev lintian mmdebstrap python3"
    # The Linux aarch64 build: the cross compiler, the arm64 libraries beside
    # the native ones (multiarch), and qemu-user to run its tests, with the
    # kernel's binary-format entry so that programs the tests start run too.
    # The macOS bundles: clang, lld's Mach-O linker and LLVM's tools (lipo,
    # nm, objdump) for darwin targets.
    [macos]="clang-15 lld-15 llvm-15"
    # Their checks: OpenSSL's SHA-256 (the code signature's page hashes),
    # Python's plist reader, and qemu-user with the aarch64 cross compiler
    # to run their code.
    [macos-check]="libssl-dev python3 qemu-user g++-aarch64-linux-gnu"
    # The web build and its tests: emscripten (with the Node.js it runs
    # on), headless Chromium driven through Selenium and its driver.
    [web]="emscripten nodejs chromium chromium-driver python3-selenium"
    [arm64]="python3 g++-aarch64-linux-gnu qemu-user qemu-user-binfmt libc6:arm64 libstdc++6:arm64 libsndfile1-dev:arm64 libfftw3-dev:arm64 libgtest-dev:arm64 libpng-dev:arm64 lv2-dev:arm64 libjack-jackd2-dev:arm64 libcli11-dev"
)

[ $# -gt 0 ] || { echo "usage: tools/deps.sh PURPOSE... (${!purpose[*]})" >&2; exit 2; }
wanted=()
for p in "$@"; do
    [ -n "${purpose[$p]+x}" ] || { echo "tools/deps.sh: unknown purpose '$p' (${!purpose[*]})" >&2; exit 2; }
    read -ra list <<< "${purpose[$p]}"
    wanted+=("${list[@]}")
done

# Installed for the machine's own architecture unless the name gives one
# (with arm64's libraries beside the machine's, a bare name stands for
# both), or installed for all architectures.
native=$(dpkg --print-architecture)
installed() {
    local name=$1
    case $name in *:*) ;; *) name=$name:$native ;; esac
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -qx 'install ok installed' ||
        dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null | grep -qx 'install ok installed all'
}
missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Packages of another architecture need it known to dpkg, and its package
# lists fetched, before they can be installed.
arches=()
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
    if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        arches+=("$arch")
    fi
done

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo)
else
    echo "missing packages: ${missing[*]}" >&2
    steps=()
    for arch in "${arches[@]}"; do
        steps+=("sudo dpkg --add-architecture $arch")
    done
    steps+=("sudo apt-get update" "sudo apt-get install --no-install-recommends ${missing[*]}")
    printf -v command '%s && ' "${steps[@]}"
    echo "install them with: ${command% && }" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in "${arches[@]}"; do
    "${sudo[@]}" dpkg --add-architecture "$arch"
done
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
