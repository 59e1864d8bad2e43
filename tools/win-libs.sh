#!/usr/bin/env bash
# The Windows x86-64 program's libraries, static, cross-built with MinGW-w64
# from Debian 12's own source packages: libsndfile with its codecs (libogg,
# libvorbis, FLAC, Opus, mpg123, LAME) and FFTW (double).
#   tools/win-libs.sh        prints the prefix (include/, lib/) they are in
# The sources come from this machine's own Debian mirrors (those its apt
# sources name, through its apt configuration and proxy), fetched with a
# list of deb-src lines and package lists of the project's own in the cache,
# never the machine's.
#
# The prefix is cached in $MORVEK_CACHE (default ~/.cache/morvek) under a
# key made of the source packages' versions (and their files' hashes), the
# cross toolchain's package versions, this script and the accurate maths
# it gives the encoders (tools/win-libs/, with the program's own float
# cosine): it is built again only when one of them changes. It is built
# in a staging folder and renamed into place whole, so that an
# interrupted build is never taken for a finished one (its remains are
# removed by the next run). Prefixes unused for a week are removed. JOBS
# (default: the processors this process may run on) is each library
# build's job count.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${MORVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvek}
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
packages=(libogg libvorbis flac opus mpg123 lame fftw3 libsndfile)
toolchain=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
           cmake autoconf automake libtool)
fail() { echo "tools/win-libs.sh: $*" >&2; exit 1; }
say() { echo "tools/win-libs.sh: $*" >&2; }
# The library builds run their own make with their own job count.
unset MAKEFLAGS MFLAGS MAKELEVEL

mkdir -p "$cache"
exec 9> "$cache/win-libs.lock"
flock 9

# deb-src lines for the Debian 12 suites this machine's apt fetches
# packages from, with the mirror it uses for each; Debian's archive where
# it names none.
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
"$here/tools/debian-mirrors.sh" | sed 's/^/deb-src /' > "$apt_dir/sources.list.d/debian-src.list.new"
[ -s "$apt_dir/sources.list.d/debian-src.list.new" ] ||
    echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt_dir/sources.list.d/debian-src.list.new"
mv "$apt_dir/sources.list.d/debian-src.list.new" "$apt_dir/sources.list.d/debian-src.list"
apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
     -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
# As root apt downloads as its own user, who cannot write into a home folder.
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
# The package lists of the last run serve when the mirror cannot be reached.
if ! "${apt[@]}" update > "$apt_dir/update.log" 2>&1; then
    ls "$apt_dir"/lists/*Sources* > /dev/null 2>&1 ||
        { tail -5 "$apt_dir/update.log" >&2; fail "the Debian source package lists cannot be fetched"; }
    say "the Debian source package lists cannot be refreshed: using those of the last run"
fi
uris=$("${apt[@]}" source --print-uris "${packages[@]}" 2>"$apt_dir/source.log") ||
    { cat "$apt_dir/source.log" >&2; fail "the source packages are not found in the Debian lists"; }
# 'URI' FILE SIZE HASH for every file of the source packages.
files=$(printf '%s\n' "$uris" | grep "^'" | cut -d' ' -f2- | sort)
versions=$(printf '%s\n' "$files" | sed -n 's/^\([^_ ]*\)_\([^ ]*\)\.dsc .*/\1 \2/p')
[ "$(printf '%s\n' "$versions" | wc -l)" -eq ${#packages[@]} ] || fail "not every source package is found: $versions"
tools=$(dpkg-query -W -f='${Package} ${Version}\n' "${toolchain[@]}" 2>/dev/null) ||
    fail "the cross toolchain is not installed (tools/deps.sh win-libs)"
shim=$here/tools/win-libs/accurate-math
fenv=$here/tools/win-libs/quick-fenv.c
shim_sources=("$shim.h" "$shim.c" "$shim-float.cpp" "$here/src/dsp/tuning_math.h" "$here/src/dsp/tuning_math.cpp" "$fenv")
key=$(printf '%s\n' "$files" "$tools" | cat - "$0" "$here/cmake/mingw-w64-x86_64.cmake" "${shim_sources[@]}" |
      sha256sum | cut -c1-16)
prefix=$cache/win-libs-$key
# Prefixes unused for a week (those of older versions, or of other trees'
# scripts) are removed; the one in use is marked used.
find "$cache" -maxdepth 1 -name 'win-libs-*' ! -name win-libs.lock ! -name '*.part' ! -name "$(basename "$prefix")" \
    -mtime +7 -exec rm -rf {} +
if [ -d "$prefix" ]; then
    touch "$prefix"
    echo "$prefix"
    exit 0
fi

# Remains of interrupted builds (no other build runs: the lock is held).
rm -rf "$cache"/win-libs-*.part
stage=$cache/win-libs-$key.part
mkdir -p "$stage/src" "$stage/build" "$stage/logs"
say "building the Windows libraries in $stage ($(printf '%s\n' "$versions" | tr '\n' ' '| sed 's/ $//'))"
(cd "$stage/src" && "${apt[@]}" source --download-only "${packages[@]}" > "$stage/logs/download.log" 2>&1) ||
    { tail -5 "$stage/logs/download.log" >&2; fail "the source packages cannot be downloaded"; }

# Built with the same arithmetic as this project's own code: no fused
# multiply-add, whatever the processor options a library adds.
export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
export CFLAGS="-O2 -ffp-contract=off" CXXFLAGS="-O2 -ffp-contract=off"
export CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib"
# Only the libraries' own .pc files, never the build machine's.
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH=

# One library from its unpacked Debian source (Debian's patches applied):
#   build NAME [autoreconf] -- CONFIGURE-ARGUMENTS...
# The array make_vars, if set, holds variables for its make to set over
# those of its configure (whose checks run without them).
make_vars=()
build() {
    local name=$1 reconf=no dir
    shift
    [ "${1:-}" != autoreconf ] || { reconf=yes; shift; }
    [ "${1:-}" != -- ] || shift
    dir=$(find "$stage/build" -mindepth 1 -maxdepth 1 -type d -name "$name-*")
    (
        set -e
        cd "$dir"
        [ $reconf = no ] || autoreconf -fi
        ./configure --host=$triple --prefix="$stage" --enable-static --disable-shared "$@"
        make -j "$jobs" "${make_vars[@]}"
        make install "${make_vars[@]}"
    ) > "$stage/logs/$name.log" 2>&1 || { tail -30 "$stage/logs/$name.log" >&2; fail "$name failed to build (its log: $stage/logs/$name.log)"; }
}
for dsc in "$stage"/src/*.dsc; do
    dpkg-source -q -x "$dsc" "$stage/build/$(basename "$dsc" .dsc | sed 's/_.*//')-src" > /dev/null 2>&1 ||
        fail "$(basename "$dsc") cannot be unpacked"
done

# A library's source made to take the code path it takes on Linux: every
# line of FILE that is exactly FROM made TO (with none, removed), COUNT of
# them:
#   source_edit FILE FROM TO COUNT
source_edit() {
    local file=$1 from=$2 to=$3 count=$4 pattern
    [ "$(grep -cxF "$from" "$file")" -eq "$count" ] ||
        fail "${file#"$stage/build/"} does not hold what this script changes"
    pattern=$(printf '%s' "$from" | sed 's/[][\.*^$/]/\\&/g')
    if [ -n "$to" ]; then sed -i "s/^$pattern\$/$to/" "$file"; else sed -i "/^$pattern\$/d" "$file"; fi
}

# Every build started waited for, so that none goes on after a failure.
wait_all() {
    local pid status=0
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    [ $status -eq 0 ] || exit 1
}

# The encoders' maths calls go to the accurate functions of
# tools/win-libs/accurate-math.*, a library of their own beside them, which
# with libquadmath (static) joins their link lines. MinGW-w64's maths
# functions are not glibc's: its own compute in x87 extended precision,
# and its arc tangent, tangent and base-10 logarithm are those of the
# msvcrt.dll of the machine the program runs on. The float cosine is the
# program's own copy of glibc's (src/dsp/tuning_math.cpp).
# libquadmath is linked from a copy whose floating-point environment calls
# go to tools/win-libs/quick-fenv.c, packed in with it: MinGW-w64's ask the
# processor for SSE on each call, a trap in a virtual machine, several per
# exp, log or pow.
math_libs="-lmorvek-accurate-math -lmorvek-quadmath"
mkdir -p "$stage/lib"
fenv_calls=(clearexcept getenv getround holdexcept raiseexcept setenv setround testexcept updateenv)
redefined=()
for call in "${fenv_calls[@]}"; do redefined+=(--redefine-sym "fe$call=morvek_fe$call"); done
{ "$CC" $CFLAGS -c "$fenv" -o "$stage/build/quick-fenv.o" &&
  $triple-objcopy "${redefined[@]}" "$("$CC" -print-file-name=libquadmath.a)" "$stage/lib/libmorvek-quadmath.a"; } \
    2> "$stage/logs/quadmath.log" ||
    { cat "$stage/logs/quadmath.log" >&2; fail "libquadmath cannot be linked to tools/win-libs/quick-fenv.c"; }
if $triple-nm -u "$stage/lib/libmorvek-quadmath.a" | grep -qE " U fe($(IFS='|'; echo "${fenv_calls[*]}"))\$"; then
    fail "libquadmath still calls MinGW-w64's floating-point environment"
fi
$AR rs "$stage/lib/libmorvek-quadmath.a" "$stage/build/quick-fenv.o" 2>> "$stage/logs/quadmath.log" ||
    { cat "$stage/logs/quadmath.log" >&2; fail "libquadmath cannot be linked to tools/win-libs/quick-fenv.c"; }
{ "$CC" $CFLAGS -c "$shim.c" -o "$stage/build/accurate-math.o" &&
  for unit in "$shim-float.cpp" "$here/src/dsp/tuning_math.cpp"; do
      "$CXX" $CXXFLAGS -std=c++17 -fno-exceptions -fno-rtti -I"$here/src" -c "$unit" \
          -o "$stage/build/$(basename "$unit" .cpp).o" || exit 1
  done &&
  $AR rcs "$stage/lib/libmorvek-accurate-math.a" "$stage"/build/accurate-math.o "$stage"/build/accurate-math-float.o \
      "$stage"/build/tuning_math.o; } 2> "$stage/logs/accurate-math.log" ||
    { cat "$stage/logs/accurate-math.log" >&2; fail "the accurate maths of $shim.* do not compile"; }
# Every unit of such a library is compiled with the header that routes its
# calls (the compiler named with it, so that the library's own
# preprocessor flags from its configure stay), and its pkg-config file
# names the maths library after it:
#   archive=libNAME [pc=NAME] accurate NAME [autoreconf] -- CONFIGURE-ARGUMENTS...
# (archive: what its archives' names begin with; pc: its pkg-config file,
# if it has one others use).
accurate() {
    make_vars=(CC="$CC -include $shim.h" LIBS="$math_libs")
    build "$@"
    make_vars=()
    [ -z "${pc:-}" ] || sed -i "s/^Libs\.private:.*/& $math_libs/" "$stage/lib/pkgconfig/$pc.pc"
    # No call left to the C library's maths (nor one GCC made of two, sincos).
    if $triple-nm -A "$stage/lib/$archive"*.a |
        grep -wE 'U (sincosf?|a?(sin|cos|tan)h?f?|atan2f?|expm1f?|exp2?f?|log(10|2|1p)?f?|powf?|cbrtf?|hypotf?)$' >&2; then
        fail "$1 still calls the C library's maths above"
    fi
}

# The libraries independent of each other side by side, then those that
# need libogg, then libsndfile over all of them.
pids=()
build libogg & pids+=($!)
# (Without _FORTIFY_SOURCE=0 its configure asks for the fortified string
# functions, which MinGW's C library does not have.)
CPPFLAGS="$CPPFLAGS -D_FORTIFY_SOURCE=0" archive=libopus pc=opus accurate opus -- \
    --disable-doc --disable-extra-programs --enable-custom-modes &
pids+=($!)
build mpg123 -- --with-cpu=x86-64 --enable-network=no --enable-modules=no &
pids+=($!)
# LAME as Debian builds it for amd64 (no assembly: nasm is only for i386
# there; its configure adds no optimisation flags over the CFLAGS given).
# Two of its tests of the platform answer otherwise on Windows, and are
# made to answer as on Linux:
# - its processor test takes MSVC's _M_X64, which MinGW's headers define
#   too, for proof of SSE, where on Linux it answers "don't know, assume
#   not": the Windows quantizer ran the SSE code, which sums in another
#   order, and wrote other frames;
# - its largest float, the start of some searches for a least value, is
#   FLT_MAX where float.h is included first (on Windows), 1e37 elsewhere.
(
    lame=$stage/build/lame-src/libmp3lame
    source_edit "$lame/util.c" '#if defined( _M_X64 ) || defined( MIN_ARCH_SSE )' '#if defined( MIN_ARCH_SSE )' 2
    source_edit "$lame/machine.h" '# define FLOAT_MAX FLT_MAX' '# define FLOAT_MAX 1e37' 1
    archive=libmp3lame accurate lame autoreconf -- --disable-frontend
) & pids+=($!)
# FFTW's SIMD kernels as Debian builds them for amd64. GCC cannot align
# the stack to 32 bytes on Windows, where its AVX spills would then fault:
# the assembler makes those moves unaligned ones.
CFLAGS="$CFLAGS -Wa,-muse-unaligned-vector-move" build fftw3 -- --with-our-malloc --enable-sse2 --enable-avx &
pids+=($!)
wait_all
pids=()
# libvorbis as Debian builds it for Linux, where its configure adds
# -ffast-math (on a Linux host only): without it the compiler orders and
# simplifies its float arithmetic otherwise, and its samples are not the
# Linux library's. (No fused multiply-add either way: x86-64 has none
# without -mfma.) Its transform tables are the C library's cosines and
# sines, one of which (cos of the double nearest pi/2) MinGW's gives
# another float than glibc's. On Windows its os.h makes rint() round
# half-way cases up, not to even as the C library's does: the quantizer
# and the floor curves then differ now and then. That line is removed
# (with its twin for DJGPP).
(
    source_edit "$stage/build/libvorbis-src/lib/os.h" '#  define rint(x)   (floor((x)+0.5f))' '' 2
    CFLAGS="-ffast-math $CFLAGS" archive=libvorbis pc=vorbis accurate libvorbis -- \
        --disable-docs --disable-examples --disable-oggtest
) & pids+=($!)
# FLAC's analysis windows are float cosines, MinGW's not glibc's.
archive=libFLAC pc=flac accurate flac autoreconf -- --disable-stack-smash-protection --disable-programs \
    --disable-examples --disable-cpplibs --disable-doc --disable-oggtest --disable-xmms-plugin & pids+=($!)
wait_all

# libsndfile with CMake through the project's own toolchain file, the
# prefix added to where it finds the codecs.
(
    set -e
    cmake -S "$stage"/build/libsndfile-src -B "$stage/build/libsndfile-build" \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_FIND_ROOT_PATH="$stage" \
        -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$CFLAGS -DFLAC__NO_DLL" \
        -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DBUILD_PROGRAMS=OFF \
        -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF
    grep -q '^HAVE_EXTERNAL_XIPH_LIBS:INTERNAL=1' "$stage/build/libsndfile-build/CMakeCache.txt"
    grep -q '^HAVE_MPEG:INTERNAL=1' "$stage/build/libsndfile-build/CMakeCache.txt"
    cmake --build "$stage/build/libsndfile-build" -j "$jobs"
    cmake --install "$stage/build/libsndfile-build"
) > "$stage/logs/libsndfile.log" 2>&1 ||
    { tail -30 "$stage/logs/libsndfile.log" >&2; fail "libsndfile failed to build, or without its codecs (its log: $stage/logs/libsndfile.log)"; }

# libsndfile names LAME on its own link line, not through a pkg-config file.
sed -i "s/^Libs\.private:.*-lmp3lame.*/& $math_libs/" "$stage/lib/pkgconfig/sndfile.pc"
grep -q "^Libs\.private:.*-lmp3lame.* $math_libs" "$stage/lib/pkgconfig/sndfile.pc" ||
    fail "sndfile.pc does not name LAME where this script expects it"

# A prefix that holds where it is moved to: pkg-config files relative to
# themselves, no libtool archives (absolute paths), no programs or manuals,
# nor FFTW's CMake files (absolute paths, and a target file its autotools
# build does not install).
rm -rf "$stage/src" "$stage/build" "$stage/bin" "$stage/share" "$stage/lib/cmake/fftw3"
find "$stage/lib" -name '*.la' -delete
sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|" "$stage"/lib/pkgconfig/*.pc
sed -i "s|$stage|\${prefix}|g" "$stage"/lib/pkgconfig/*.pc
if grep -rlF "$stage" "$stage/include" "$stage/lib/pkgconfig" "$stage/lib/cmake" 2>/dev/null; then
    fail "the files above name the staging folder"
fi
printf '%s\n' "$versions" "$tools" > "$stage/versions.txt"
mv "$stage/logs" "$stage/build-logs"
mv "$stage" "$prefix"
say "the Windows libraries are in $prefix"
echo "$prefix"
