#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
# As root (or with password-less sudo) through apt-get; otherwise names the
# packages and stops.
set -euo pipefail

packages=(
    cmake make gcc g++ binutils   # the build, nm and readelf for the module check
    pkgconf libsndfile1-dev       # audio files in the morvek program
    libcli11-dev                  # its command line
    libfftw3-dev                  # spectra in morvek analyze
    librsvg2-bin libpng-dev       # the analysis plots rendered and read back in the tests
    libgtest-dev libbenchmark-dev # the tests and the benchmark
    sox                           # the copy the benchmark times a render against
    lsp-plugins-vst zam-plugins   # third-party VST 2.x modules the tests host
    lv2-dev lilv-utils sordi      # the LV2 bundle and its tools
    ardour                        # a real DAW as a host in the tests
    clang-14 libclang-rt-14-dev   # the fuzz targets (libFuzzer and sanitizers)
    g++-mingw-w64-x86-64-posix    # the Windows module
    wine64                        # and its check under Wine
)

missing=()
for p in "${packages[@]}"; do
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
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
