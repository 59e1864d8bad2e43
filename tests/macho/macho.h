// The Mach-O file format, as much of it as the macOS bundles use, declared
// for the tests from the published layout: the universal ("fat") header,
// the 64-bit header and load commands, the dynamic loader's rebase, bind
// and export-trie streams, the symbol table and the code signature's blobs.
// An Image is one slice of a file, parsed and bounds-checked: anything
// malformed or outside the file throws std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace macho {

// CPU types (the 64-bit ABI flag 0x01000000 with the family).
constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t kCpuArm64 = 0x0100000C;
const char* cpuName(uint32_t cpu);

constexpr uint32_t kFatMagic = 0xCAFEBABE;  // big-endian, 32-bit offsets
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kBundle = 8;  // MH_BUNDLE: a module a host loads

// Load commands; the high bit marks those the loader must understand.
constexpr uint32_t kReqDyld = 0x80000000;
constexpr uint32_t kSymtab = 0x2;
constexpr uint32_t kDysymtab = 0xB;
constexpr uint32_t kLoadDylib = 0xC;
constexpr uint32_t kSegment64 = 0x19;
constexpr uint32_t kUuid = 0x1B;
constexpr uint32_t kCodeSignature = 0x1D;
constexpr uint32_t kDyldInfo = 0x22;
constexpr uint32_t kDyldInfoOnly = 0x22 | kReqDyld;
constexpr uint32_t kVersionMinMacos = 0x24;
constexpr uint32_t kFunctionStarts = 0x26;
constexpr uint32_t kDataInCode = 0x29;
constexpr uint32_t kSourceVersion = 0x2A;
constexpr uint32_t kBuildVersion = 0x32;
constexpr uint32_t kPlatformMacos = 1;

// Segment protections.
constexpr uint32_t kRead = 1, kWrite = 2, kExecute = 4;

// Section types (the low byte of a section's flags).
constexpr uint32_t kZeroFill = 0x1;
constexpr uint32_t kInitPointers = 0x9;
constexpr uint32_t kTermPointers = 0xA;
constexpr uint32_t kThreadLocalFirst = 0x11, kThreadLocalLast = 0x15;
constexpr uint32_t kInitOffsets = 0x16;

// Code signature blobs (big-endian).
constexpr uint32_t kEmbeddedSignature = 0xFADE0CC0;
constexpr uint32_t kCodeDirectory = 0xFADE0C02;
constexpr uint32_t kCodeDirectorySlot = 0;
constexpr uint32_t kAdhoc = 0x2, kLinkerSigned = 0x20000;
constexpr uint8_t kSha256 = 2;

struct Section {
    std::string name;
    uint64_t addr, size;
    uint32_t offset, flags;
};

struct Segment {
    std::string name;
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t maxprot, initprot;
    std::vector<Section> sections;
};

// A pointer the loader writes: a rebase (symbol empty: the slide added to
// what is there) or a bind (the symbol's address plus the addend).
struct Fixup {
    size_t segment;
    uint64_t offset;
    std::string symbol;
    int64_t addend;
    bool lazy;
};

struct Export {
    std::string name;
    uint64_t offset;  // from the header
    uint64_t flags;
};

struct Symbol {
    std::string name;
    uint8_t type, sect;
    uint64_t value;
};

struct CodeDirectory {
    uint32_t version, flags, codeLimit, nCodeSlots, nSpecialSlots, hashOffset;
    uint8_t hashSize, hashType, pageShift;
    std::string identifier;
    uint32_t offset;  // of the directory, in the slice
    // Version 0x20400 on: the file range of the executable segment.
    uint64_t execSegBase = 0, execSegLimit = 0, execSegFlags = 0;
};

struct Image {
    std::vector<uint8_t> bytes;  // the slice alone
    uint64_t sliceOffset = 0;    // where it sits in the file
    uint32_t cpu = 0, filetype = 0, flags = 0;
    std::vector<uint32_t> commands;  // every load command's type, in order
    std::vector<Segment> segments;
    std::vector<std::string> dylibs;
    // LC_DYLD_INFO(_ONLY): offsets and sizes of the rebase, bind, weak bind,
    // lazy bind and export streams.
    uint32_t rebaseOff = 0, rebaseSize = 0, bindOff = 0, bindSize = 0, weakOff = 0, weakSize = 0,
             lazyOff = 0, lazySize = 0, exportOff = 0, exportSize = 0;
    bool dyldInfo = false;
    uint32_t symOff = 0, nSyms = 0, strOff = 0, strSize = 0;
    uint32_t minos = 0, sdk = 0, versionCommand = 0;
    uint32_t signatureOff = 0, signatureSize = 0;

    std::vector<Fixup> rebases() const;
    std::vector<Fixup> binds() const;  // the bind and lazy bind streams
    std::vector<Fixup> weakBinds() const;
    std::vector<Export> exports() const;
    std::vector<Symbol> symbols() const;
    CodeDirectory codeDirectory() const;  // throws if there is no signature
    // The segment holding the file's first byte: the header's own.
    const Segment& headerSegment() const;
};

// The CPU types of a file's slices (one for a thin file).
std::vector<uint32_t> slices(const std::vector<uint8_t>& file);
// The slice for the CPU, parsed.
Image parse(const std::vector<uint8_t>& file, uint32_t cpu);
std::vector<uint8_t> readFile(const std::string& path);
// "10.13", "11.0": a version as Mach-O packs it (xxxx.yy.zz).
std::string versionText(uint32_t v);

}  // namespace macho
