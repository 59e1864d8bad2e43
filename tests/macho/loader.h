// The tests' own loader of macOS bundles on Linux: it picks the slice of
// the processor it runs on, maps its segments, applies the rebases and
// binds (each import bound to the host's own C library), sets the
// segments' protections, runs the initialisers and finds the exports in the
// trie, so that the host checks drive a bundle's code as they drive a Linux
// module. Built for x86-64 (run natively, or under qemu-x86_64 with an older
// processor) and for aarch64 (statically, under qemu-aarch64).
//
// Apple's arm64 calling convention is AAPCS64 with a few changes; those
// that could reach the bundles' entry points do not: none takes arguments
// on the stack or is variadic, and the code uses no x18. One does: a callee
// reads an argument narrower than 32 bits (bool, uint8_t) as extended to 32
// bits by its caller, which AAPCS64 leaves to the callee. The checks pass
// such arguments only as constants and bool variables, which GCC holds
// whole in the register (mov, ldrb, cset), never as a wider value cut
// down.
#pragma once

#include <string>

namespace macho {

// The address of an exported symbol (its C name: "VSTPluginMain") in the
// bundle folder or Mach-O file PATH, loaded on first use and kept; null,
// with the reason on standard error, when either fails.
void* symbolOf(const std::string& path, const char* name);

// The address of any defined symbol in the symbol table, local ones too
// (its linker name: "_VSTPluginMain"), or of the compiler's copy of it
// (NAME.0); null where there is none.
void* localSymbol(const std::string& path, const char* name);

// The Mach-O file a bundle folder runs (Contents/MacOS/ and its Info.plist's
// CFBundleExecutable); PATH itself when it is a file.
std::string executableOf(const std::string& path);

}  // namespace macho
