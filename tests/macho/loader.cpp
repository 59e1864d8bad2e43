// Loading a macOS bundle's slice into this process: see loader.h.
#include "loader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "macho.h"

namespace macho {

namespace {

#if defined(__x86_64__)
// The slice load() asks parse() for. Its code runs directly in this process, so it has to be for
// the processor this loader was compiled for.
constexpr uint32_t kHostCpu = kCpuX86_64;
#elif defined(__aarch64__)
constexpr uint32_t kHostCpu = kCpuArm64;
#endif

// Stands in for bzero, which takes no fill value, so memset's three arguments cannot be bound to
// it directly.
void zeroBytes(void* p, size_t n)
{
    std::memset(p, 0, n);
}

// The lazy stubs call this to bind on first use; every lazy pointer is
// bound at load here, so it is never reached.
void lazyBinder()
{
    std::fputs("macho loader: the lazy binder was called, but every import is bound at load\n", stderr);
    std::abort();
}

// What the bundles may import from libSystem, bound to this process's own
// C library (the same functions, in the same calling convention for these
// arguments).
void* hostSymbol(const std::string& name)
{
    // Keys are spelled as the Mach-O file spells its imports: a C name gains a leading underscore,
    // so bzero is "_bzero" and __bzero is "___bzero". The image shares this process's heap, so a
    // block allocated on one side can be freed on the other.
    static const std::map<std::string, void*> table = {
        {"_memcpy", reinterpret_cast<void*>(&memcpy)},   {"_memmove", reinterpret_cast<void*>(&memmove)},
        {"_memset", reinterpret_cast<void*>(&memset)},   {"_memcmp", reinterpret_cast<void*>(&memcmp)},
        {"_strcmp", reinterpret_cast<void*>(&strcmp)},   {"_strncmp", reinterpret_cast<void*>(&strncmp)},
        {"_strlen", reinterpret_cast<void*>(&strlen)},   {"_calloc", reinterpret_cast<void*>(&calloc)},
        {"_malloc", reinterpret_cast<void*>(&malloc)},   {"_realloc", reinterpret_cast<void*>(&realloc)},
        {"_free", reinterpret_cast<void*>(&free)},       {"_abort", reinterpret_cast<void*>(&abort)},
        {"_bzero", reinterpret_cast<void*>(&zeroBytes)}, {"___bzero", reinterpret_cast<void*>(&zeroBytes)},
        {"_posix_memalign", reinterpret_cast<void*>(&posix_memalign)},
        {"dyld_stub_binder", reinterpret_cast<void*>(&lazyBinder)},
    };
    const auto it = table.find(name);
    // An unknown import stops the load here, before any code of the image has run, instead of
    // leaving a pointer that would crash at its first call.
    if (it == table.end())
        throw std::runtime_error("imports " + name + ", which the loader does not provide");
    return it->second;
}

int protection(uint32_t prot)
{
    return (prot & kRead ? PROT_READ : 0) | (prot & kWrite ? PROT_WRITE : 0) | (prot & kExecute ? PROT_EXEC : 0);
}

// The mapping has no owner here: destroying a Loaded does not unmap the image, so addresses handed
// out from it stay valid.
struct Loaded {
    Image image;
    uint8_t* slide;   // added to every virtual address of the file
    uint8_t* header;  // where the header is mapped: exports are offsets from it
};

// The order matters: the fixups write into pages that may end up read-only, so they come before
// the protection, and the initialisers come last because they need bound imports and executable
// code. Every failure is thrown, and loaded() reports it.
std::unique_ptr<Loaded> load(const std::string& file)
{
    auto l = std::make_unique<Loaded>();
    l->image = parse(readFile(file), kHostCpu);
    const Image& m = l->image;
    if (m.filetype != kBundle)
        throw std::runtime_error("not a bundle (file type " + std::to_string(m.filetype) + ")");
    if (!m.dyldInfo)
        throw std::runtime_error("no LC_DYLD_INFO_ONLY: fixups in another form are not supported");
    if (!m.weakBinds().empty())
        throw std::runtime_error("weak binds are not supported");

    // One reservation for the whole image, then each segment's file bytes
    // copied in; the rest (zero-fill sections) stays zero.
    uint64_t low = UINT64_MAX, high = 0;
    // Finds the span of addresses to reserve: segments at 0x0 of size 0x4000 and at 0x4000 of size
    // 0x1000 give 0x0 to 0x5000. If no segment has a size, low stays above high and the load is
    // refused.
    for (const Segment& s : m.segments)
        if (s.vmsize > 0) {
            low = std::min(low, s.vmaddr);
            high = std::max(high, s.vmaddr + s.vmsize);
        }
    if (low >= high)
        throw std::runtime_error("no segment to map");
    void* region = mmap(nullptr, high - low, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        throw std::runtime_error("cannot reserve " + std::to_string(high - low) + " bytes");
    // Chosen so that the lowest address lands on the region's start. With the region at
    // 0x7f0000000000 and low 0x4000, the file's address 0x5000 is found at 0x7f0000001000.
    l->slide = static_cast<uint8_t*>(region) - low;
    for (const Segment& s : m.segments)
        std::memcpy(l->slide + s.vmaddr, m.bytes.data() + s.fileoff, s.filesize);
    l->header = l->slide + m.headerSegment().vmaddr;

    // A slot to rebase already holds an address of the file, so adding the slide makes it live.
    // Each must be rebased only once; a second pass would add the slide again.
    for (const Fixup& f : m.rebases()) {
        uint64_t* p = reinterpret_cast<uint64_t*>(l->slide + m.segments[f.segment].vmaddr + f.offset);
        *p += reinterpret_cast<uint64_t>(l->slide);
    }
    // A bound slot is overwritten, not added to: whatever the file held there is dropped.
    for (const Fixup& f : m.binds()) {
        uint64_t* p = reinterpret_cast<uint64_t*>(l->slide + m.segments[f.segment].vmaddr + f.offset);
        *p = reinterpret_cast<uint64_t>(hostSymbol(f.symbol)) + static_cast<uint64_t>(f.addend);
    }

    const long page = sysconf(_SC_PAGESIZE);
    for (const Segment& s : m.segments) {
        if (s.vmsize == 0)
            continue;
        // mprotect takes whole pages, and their size depends on the running kernel. A segment
        // 0x4000 above low passes with pages of 4 or 16 KiB and is refused with 64 KiB.
        if ((s.vmaddr - low) % static_cast<uint64_t>(page) != 0)
            throw std::runtime_error("segment " + s.name + " is not page-aligned here");
        uint8_t* start = l->slide + s.vmaddr;
        // The code was written as data, and on aarch64 the instruction cache does not follow such
        // writes by itself; stale instructions could run without this.
        if (s.initprot & kExecute)
            __builtin___clear_cache(reinterpret_cast<char*>(start), reinterpret_cast<char*>(start + s.vmsize));
        if (mprotect(start, s.vmsize, protection(s.initprot)) != 0)
            throw std::runtime_error("cannot protect segment " + s.name);
    }

    // The initialisers, in order; sections of thread-local data or
    // initialiser offsets would need more than this loader does.
    for (const Segment& s : m.segments)
        for (const Section& sec : s.sections) {
            // The low byte of the flags is the section's type; the higher bits are attributes and
            // must not take part in the comparison.
            const uint32_t type = sec.flags & 0xFF;
            if (type == kInitOffsets || (type >= kThreadLocalFirst && type <= kThreadLocalLast))
                throw std::runtime_error("section " + sec.name + " of a type the loader does not run");
            if (type != kInitPointers)
                continue;
            // Whole 8-byte pointers only: a section of 20 bytes would run those at 0 and 8 and
            // ignore the last four bytes.
            for (uint64_t at = 0; at + 8 <= sec.size; at += 8) {
                void (*init)();
                // The rebases have already made this pointer a live address, so the slide must not
                // be added again.
                std::memcpy(&init, l->slide + sec.addr + at, sizeof init);
                init();
            }
        }
    return l;
}

bool isFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loaded once per path and kept, as dlopen keeps a module.
Loaded* loaded(const std::string& path)
{
    static std::map<std::string, std::unique_ptr<Loaded>> images;
    auto it = images.find(path);
    if (it != images.end())
        return it->second.get();
    try {
        return (images[path] = load(executableOf(path))).get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "macho loader: %s: %s\n", path.c_str(), e.what());
        // The subscript may have made an empty entry before load() threw. Left there, it would be
        // returned as a null by later calls without a message; erased, the next call tries again.
        images.erase(path);
        return nullptr;
    }
}

}  // namespace

std::string executableOf(const std::string& path)
{
    if (!isFolder(path))
        return path;
    const std::vector<uint8_t> plist = readFile(path + "/Contents/Info.plist");
    const std::string text(plist.begin(), plist.end()), key = "<key>CFBundleExecutable</key>";
    // A failed search gives npos, and searching from npos fails too, so the three results can be
    // tested together afterwards.
    const size_t k = text.find(key), open = text.find("<string>", k), close = text.find("</string>", open);
    if (k == std::string::npos || open == std::string::npos || close == std::string::npos)
        throw std::runtime_error("no CFBundleExecutable in " + path + "/Contents/Info.plist");
    // Skips the 8 characters of "<string>": with the tag at 100 and the closing tag at 111, the
    // name is the 3 characters from 108.
    const size_t from = open + 8;
    return path + "/Contents/MacOS/" + text.substr(from, close - from);
}

// Takes the C name and adds the underscore itself: "VSTPluginMain" is looked up as
// "_VSTPluginMain". The first call for a path also loads the image and runs its initialisers.
void* symbolOf(const std::string& path, const char* name)
{
    Loaded* l = loaded(path);
    if (!l)
        return nullptr;
    for (const Export& e : l->image.exports())
        if (e.name == std::string("_") + name)
            return l->header + e.offset;
    std::fprintf(stderr, "macho loader: %s exports no %s\n", path.c_str(), name);
    return nullptr;
}

// Unlike symbolOf, takes the name exactly as the symbol table spells it, underscores included, and
// returns null without a message if it is absent. A symbol's value is an address of the file,
// hence the slide and not the header.
void* localSymbol(const std::string& path, const char* name)
{
    Loaded* l = loaded(path);
    if (!l)
        return nullptr;
    // A suffix after a dot is accepted: "known" matches "known" and "known.0" but not "known2".
    // The lowest type bit is ignored, so 0x0E and 0x0F both pass, while 0x01, an undefined symbol,
    // does not.
    for (const Symbol& s : l->image.symbols())
        if ((s.type & 0xE0) == 0 && (s.type & 0x0E) == 0x0E &&  // no debug entry; in a section
            s.name.compare(0, std::strlen(name), name) == 0 &&
            (s.name.size() == std::strlen(name) || s.name[std::strlen(name)] == '.'))
            return l->slide + s.value;
    return nullptr;
}

}  // namespace macho
