#!/usr/bin/env bash
# The universal macOS bundles from the two slices' builds: each bundle's
# folder as the x86_64 build made it (its Info.plist and PkgInfo, the same
# in both builds), its binary the two slices joined by llvm-lipo. With a
# folder for the archive, also morvek-VERSION-macos-universal.zip there.
#   platform/macos/universal.sh BUILD [DISTDIR]
#   (BUILD/x86_64 and BUILD/arm64 are the slices' builds; the bundles are
#   made in BUILD)
set -euo pipefail
build=$1
dist=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
lipo=${LIPO:-llvm-lipo-15}
bundles="Morvek.vst3 Morvek.clap Morvek.vst"
fail() { echo "FAIL: $*" >&2; exit 1; }

for b in $bundles; do
    for f in Info.plist PkgInfo; do
        cmp -s "$build/x86_64/$b/Contents/$f" "$build/arm64/$b/Contents/$f" ||
            fail "the slices' builds made different $b/Contents/$f"
    done
    rm -rf "${build:?}/$b"
    cp -R "$build/x86_64/$b" "$build/$b"
    "$lipo" -create "$build/x86_64/$b/Contents/MacOS/Morvek" "$build/arm64/$b/Contents/MacOS/Morvek" \
        -output "$build/$b/Contents/MacOS/Morvek"
    echo "$build/$b: $("$lipo" -archs "$build/$b/Contents/MacOS/Morvek")"
done

[ -n "$dist" ] || exit 0
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/x86_64/CMakeCache.txt")
name=morvek-$version-macos-universal
stage=$build/zip/$name
rm -rf "$build/zip"
mkdir -p "$stage" "$dist"
for b in $bundles; do cp -R "$build/$b" "$stage/"; done
cp "$here/../../README.md" "$here/../../LICENSE" "$stage/"
cp "$here/INSTALL.txt" "$stage/INSTALL.txt"
dist=$(cd "$dist" && pwd)
rm -f "$dist/$name.zip"
(cd "$build/zip" && cmake -E tar cf "$dist/$name.zip" --format=zip "$name")
echo "$dist/$name.zip"
