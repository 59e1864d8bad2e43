// Reads a macOS bundle's binary as macOS would check it before running it,
// and reports what a host and the system see, one line per fact and slice:
//
//   macho_check FILE
//
//   slices x86_64 arm64
//   x86_64 filetype bundle
//   x86_64 dylibs /usr/lib/libSystem.B.dylib
//   x86_64 exports _GetPluginFactory _bundleEntry _bundleExit
//   x86_64 imports ___bzero _calloc ...
//   x86_64 minimum 10.13
//   x86_64 segments __TEXT r-x __DATA rw- __LINKEDIT r--
//   arm64 signature ad hoc, linker-signed, Morvek: 19 pages of 4096 bytes hashed with SHA-256, all match
//
// It fails (exit 1, a FAIL line) where a slice is not a bundle, has a
// segment both writable and executable, loads a library other than
// libSystem, fixes itself up other than by the loader's opcodes, or has a
// code signature that does not match the file (every page's SHA-256; an
// arm64 slice must have one: Apple silicon runs no unsigned code).
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "macho.h"

using namespace macho;

namespace {

int failures = 0;

void fail(const std::string& what)
{
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

std::string prot(uint32_t p)
{
    return std::string(p & kRead ? "r" : "-") + (p & kWrite ? "w" : "-") + (p & kExecute ? "x" : "-");
}

std::string joined(const std::set<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += " " + n;
    return s;
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The code directory's hash of every page of the slice up to the
// signature, against the file.
void checkSignature(const Image& m, const char* arch)
{
    if (m.signatureSize == 0) {
        std::printf("%s signature none\n", arch);
        if (m.cpu == kCpuArm64)
            fail(std::string(arch) + ": no code signature");
        return;
    }
    const CodeDirectory d = m.codeDirectory();
    const std::string what = std::string(arch) + " code signature";
    if (d.hashType != kSha256 || d.hashSize != SHA256_DIGEST_LENGTH)
        return fail(what + ": hashes of type " + std::to_string(d.hashType) + ", not SHA-256");
    if (d.pageShift < 12 || d.pageShift > 16)
        return fail(what + ": pages of 2^" + std::to_string(d.pageShift) + " bytes");
    const uint64_t page = uint64_t(1) << d.pageShift;
    if (d.codeLimit != m.signatureOff)
        fail(what + ": covers " + std::to_string(d.codeLimit) + " bytes, the signature starts at " +
             std::to_string(m.signatureOff));
    if (d.nCodeSlots != (d.codeLimit + page - 1) / page)
        return fail(what + ": " + std::to_string(d.nCodeSlots) + " hashes for " + std::to_string(d.codeLimit) +
                    " bytes");
    for (const Segment& s : m.segments)
        if (s.name == "__TEXT" && d.version >= 0x20400 && (d.execSegBase != s.fileoff || d.execSegLimit != s.filesize))
            fail(what + ": the executable segment it names is not __TEXT's");
    uint32_t matching = 0;
    for (uint32_t i = 0; i < d.nCodeSlots; ++i) {
        uint8_t hash[SHA256_DIGEST_LENGTH];
        const uint64_t from = i * page, n = std::min<uint64_t>(page, d.codeLimit - from);
        SHA256(m.bytes.data() + from, n, hash);
        if (std::memcmp(hash, m.bytes.data() + d.offset + d.hashOffset + i * uint64_t(d.hashSize), sizeof hash) == 0)
            ++matching;
        else
            fail(what + ": page " + std::to_string(i) + " (bytes " + std::to_string(from) + " to " +
                 std::to_string(from + n) + ") does not match its hash");
    }
    std::printf("%s signature %s%s%s: %u pages of %llu bytes hashed with SHA-256, %u match\n", arch,
                d.flags & kAdhoc ? "ad hoc" : "signed", d.flags & kLinkerSigned ? ", linker-signed, " : ", ",
                d.identifier.c_str(), d.nCodeSlots, static_cast<unsigned long long>(page), matching);
    // An ad hoc signature is the code directory alone (with, at most, an
    // empty requirements blob).
    const uint8_t* sig = m.bytes.data() + m.signatureOff;
    for (uint32_t i = 0, n = be32(sig + 8); i < n; ++i) {
        const uint32_t slot = be32(sig + 12 + 8 * i);
        if (slot != kCodeDirectorySlot && slot != 2)
            fail(what + ": a blob in slot " + std::to_string(slot));
    }
}

void checkSlice(const std::vector<uint8_t>& file, uint32_t cpu)
{
    const Image m = parse(file, cpu);
    const char* arch = cpuName(cpu);
    std::printf("%s slice at %llu, %zu bytes\n", arch, static_cast<unsigned long long>(m.sliceOffset), m.bytes.size());
    std::printf("%s filetype %s\n", arch, m.filetype == kBundle ? "bundle" : std::to_string(m.filetype).c_str());
    if (m.filetype != kBundle)
        fail(std::string(arch) + ": not a bundle");

    std::string dylibs;
    for (const std::string& d : m.dylibs) {
        dylibs += " " + d;
        if (d != "/usr/lib/libSystem.B.dylib")
            fail(std::string(arch) + ": loads " + d);
    }
    std::printf("%s dylibs%s\n", arch, dylibs.c_str());

    // Load commands this file has no business with: other libraries
    // (weak, re-exported, lazy, upward), search paths, a main program's
    // entry, chained fixups, an export trie apart from the dyld info.
    for (uint32_t cmd : m.commands)
        if (cmd == (0x18 | kReqDyld) || cmd == (0x1F | kReqDyld) || cmd == 0x20 || cmd == (0x23 | kReqDyld) ||
            cmd == (0x1C | kReqDyld) || cmd == (0x28 | kReqDyld) || cmd == (0x34 | kReqDyld) ||
            cmd == (0x33 | kReqDyld))
            fail(std::string(arch) + ": load command " + std::to_string(cmd));
    if (!m.dyldInfo)
        fail(std::string(arch) + ": no LC_DYLD_INFO_ONLY");

    std::set<std::string> exports, imports;
    for (const Export& e : m.exports())
        exports.insert(e.name);
    for (const Fixup& f : m.binds())
        imports.insert(f.symbol);
    if (!m.weakBinds().empty())
        fail(std::string(arch) + ": weak binds");
    std::printf("%s exports%s\n", arch, joined(exports).c_str());
    std::printf("%s imports%s\n", arch, joined(imports).c_str());
    std::printf("%s minimum %s (%s), sdk %s\n", arch, versionText(m.minos).c_str(),
                m.versionCommand == kBuildVersion ? "LC_BUILD_VERSION" :
                m.versionCommand == kVersionMinMacos ? "LC_VERSION_MIN_MACOSX" : "none",
                versionText(m.sdk).c_str());

    std::string segments;
    for (const Segment& s : m.segments) {
        segments += " " + s.name + " " + prot(s.initprot);
        if (s.maxprot != s.initprot)
            segments += "/" + prot(s.maxprot);
        if (((s.initprot | s.maxprot) & (kWrite | kExecute)) == (kWrite | kExecute))
            fail(std::string(arch) + ": segment " + s.name + " may be both writable and executable");
    }
    std::printf("%s segments%s\n", arch, segments.c_str());
    checkSignature(m, arch);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: macho_check FILE\n");
        return 2;
    }
    try {
        const std::vector<uint8_t> file = readFile(argv[1]);
        std::string names;
        for (uint32_t cpu : slices(file))
            names += std::string(" ") + cpuName(cpu);
        std::printf("slices%s\n", names.c_str());
        for (uint32_t cpu : slices(file))
            checkSlice(file, cpu);
    } catch (const std::exception& e) {
        fail(std::string(argv[1]) + ": " + e.what());
    }
    return failures ? 1 : 0;
}
