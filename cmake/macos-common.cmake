# What the two macOS toolchains share: Debian's clang-15 for a darwin
# target, lld's Mach-O linker (ld64.lld) and LLVM's archiver, against the
# project's own sysroot (platform/macos/sysroot: a few C and C++ headers and
# a text stub of libSystem), so that no file of Apple's is used. One build
# per slice; `make macos` joins the two with llvm-lipo.
#   set MORVEK_MACOS_ARCH and MORVEK_MACOS_MIN, then include this file.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${MORVEK_MACOS_ARCH})
set(CMAKE_SYSTEM_VERSION 20)

set(CMAKE_C_COMPILER clang-15)
set(CMAKE_CXX_COMPILER clang++-15)
set(CMAKE_C_COMPILER_TARGET ${MORVEK_MACOS_ARCH}-apple-macos${MORVEK_MACOS_MIN})
set(CMAKE_CXX_COMPILER_TARGET ${MORVEK_MACOS_ARCH}-apple-macos${MORVEK_MACOS_MIN})
set(CMAKE_AR llvm-ar-15 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-15 CACHE FILEPATH "")
set(CMAKE_NM llvm-nm-15 CACHE FILEPATH "")
set(CMAKE_OBJDUMP llvm-objdump-15 CACHE FILEPATH "")
set(CMAKE_LIPO llvm-lipo-15 CACHE FILEPATH "")

get_filename_component(MORVEK_MACOS_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../platform/macos/sysroot ABSOLUTE)
set(CMAKE_OSX_SYSROOT ${MORVEK_MACOS_SYSROOT})
set(CMAKE_OSX_ARCHITECTURES ${MORVEK_MACOS_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET ${MORVEK_MACOS_MIN})
# -isysroot keeps clang from the host's /usr/include (glibc's headers); the
# C++ headers are the sysroot's own, not a C++ library's. Not
# -ffreestanding: it implies -fno-builtin, and every inlined memcpy would
# become a call.
set(CMAKE_C_FLAGS_INIT "-isysroot ${MORVEK_MACOS_SYSROOT}")
set(CMAKE_CXX_FLAGS_INIT "-isysroot ${MORVEK_MACOS_SYSROOT} -nostdinc++ -isystem ${MORVEK_MACOS_SYSROOT}/usr/include/c++")
# The Linux modules have no stack protector either; without it the bundles
# import nothing of libSystem's for it.
string(APPEND CMAKE_C_FLAGS_INIT " -fno-stack-protector")
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-stack-protector")
# Linked by lld's Mach-O linker, directly against the stub; no C runtime
# start files or compiler runtime (the modules need neither). libm is
# libSystem on macOS, and in the sysroot a link to its stub.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -lSystem")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${MORVEK_MACOS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
