// Reading Mach-O files: see macho.h.
#include "macho.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace macho {

namespace {

// Turns the raw bytes of one CPU's slice into an Image, and decodes the streams inside it only
// when asked. parse finds the slice through sliceTable, copies it and walks its load commands,
// recording segments, offsets and sizes. The const methods of Image then take bounded sub-ranges
// of those same bytes and decode fixups, exports, symbols and the code directory anew on each
// call. Reads go through Bytes, or Stream on top of it, and whatever breaks a rule ends in bad(),
// which throws, so callers get a complete result or an exception.
[[noreturn]] void bad(const std::string& what)
{
    throw std::runtime_error(what);
}

// Bounds-checked reads of a byte range.
struct Bytes {
    const uint8_t* data;
    size_t size;

    void need(uint64_t at, uint64_t n) const
    {
        // Subtracting only after at <= size is known keeps size - at from wrapping. The plain at +
        // n > size could overflow for huge values read from the file and let them through.
        if (at > size || n > size - at)
            bad("truncated: " + std::to_string(n) + " bytes at " + std::to_string(at) + " of " +
                std::to_string(size));
    }
    uint32_t le32(uint64_t at) const
    {
        need(at, 4);
        uint32_t v;
        // The fields need not be aligned in the buffer, so the value is copied out rather than
        // read through a cast pointer.
        std::memcpy(&v, data + at, 4);
        return v;
    }
    uint64_t le64(uint64_t at) const
    {
        need(at, 8);
        uint64_t v;
        std::memcpy(&v, data + at, 8);
        return v;
    }
    uint32_t be32(uint64_t at) const
    {
        need(at, 4);
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    }
    std::string fixed(uint64_t at, size_t n) const
    {
        need(at, n);
        const char* s = reinterpret_cast<const char*>(data + at);
        // A name that fills its whole field has no terminating zero, so strnlen stops at n: a
        // 16-character section name is kept whole.
        return std::string(s, strnlen(s, n));
    }
    std::string cstring(uint64_t at) const
    {
        need(at, 1);
        // The search ends with the range, so the string built below cannot run past it.
        const void* end = std::memchr(data + at, 0, size - at);
        if (!end)
            bad("unterminated string");
        return std::string(reinterpret_cast<const char*>(data + at));
    }
    Bytes sub(uint64_t at, uint64_t n) const
    {
        need(at, n);
        return {data + at, static_cast<size_t>(n)};
    }
};

// A stream of opcodes and LEB128 numbers (the dynamic loader's info, the
// export trie).
struct Stream {
    // at counts from the start of b, and each read leaves it just past what was read.
    Bytes b;
    size_t at = 0;

    bool done() const { return at >= b.size; }
    uint8_t byte()
    {
        b.need(at, 1);
        return b.data[at++];
    }
    // Seven bits a byte, lowest group first, the high bit meaning that more follow: 0x80 0x02
    // gives 0 | 2 << 7 = 256. Ten bytes reach shift 63; an eleventh throws, as shifting a 64-bit
    // value by 70 would be undefined.
    uint64_t uleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t c = byte();
            if (shift > 63)
                bad("LEB128 number too long");
            v |= uint64_t(c & 0x7F) << shift;
            if (!(c & 0x80))
                return v;
        }
    }
    int64_t sleb()
    {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t c;
        do {
            c = byte();
            if (shift > 63)
                bad("LEB128 number too long");
            v |= uint64_t(c & 0x7F) << shift;
            shift += 7;
        } while (c & 0x80);
        // Bit 0x40 of the last byte is the sign, copied into all the higher bits: the single byte
        // 0x7F gives 0x7F with shift 7, then ORs in ~0 << 7, which makes -1. After ten bytes shift
        // is 70 and there is nothing left to fill.
        if (shift < 64 && (c & 0x40))
            v |= ~uint64_t(0) << shift;
        return static_cast<int64_t>(v);
    }
    std::string cstring()
    {
        std::string s = b.cstring(at);
        at += s.size() + 1;
        return s;
    }
};

Bytes whole(const Image& m)
{
    return {m.bytes.data(), m.bytes.size()};
}

// Where a fixup stream points: a segment and an offset in it, checked to
// lie within the segment.
struct Cursor {
    const Image& m;
    size_t segment = 0;
    uint64_t offset = 0;
    bool set = false;

    void seek(size_t seg, uint64_t off)
    {
        if (seg >= m.segments.size())
            bad("fixup in segment " + std::to_string(seg) + " of " + std::to_string(m.segments.size()));
        segment = seg;
        offset = off;
        set = true;
    }
    Fixup at(const std::string& symbol, int64_t addend, bool lazy) const
    {
        // set is tested first, since before any seek there may be no segment 0 to index. The
        // offset is compared with vmsize before the subtraction so that it cannot wrap; the 8 is
        // the pointer's size, so in a segment of 0x1000 bytes the last valid offset is 0xFF8.
        if (!set || offset > m.segments[segment].vmsize || m.segments[segment].vmsize - offset < 8)
            bad("fixup outside its segment");
        return {segment, offset, symbol, addend, lazy};
    }
};

constexpr uint64_t kPointer = 8;

// The bind streams' opcodes (high nibble) and their immediates.
std::vector<Fixup> bindStream(const Image& m, uint32_t off, uint32_t size, bool lazy)
{
    std::vector<Fixup> out;
    if (size == 0)
        return out;
    Stream s{whole(m).sub(off, size)};
    Cursor c{m};
    std::string symbol;
    int64_t addend = 0;
    while (!s.done()) {
        const uint8_t op = s.byte(), imm = op & 0x0F;
        uint64_t count, skip;
        switch (op & 0xF0) {
        case 0x00:  // done (in the lazy stream: the end of one entry)
            // Each lazy entry ends in this opcode, so stopping here would lose all but the first;
            // there the end of the stream ends the loop. The other streams stop at the first one,
            // which leaves any padding after it unread.
            if (!lazy)
                return out;
            break;
        case 0x10:  // dylib ordinal, immediate
            // Ordinals count the loaded libraries from 1, so this accepts imports from the first
            // library alone.
            if (imm != 1)
                bad("a bind from a library other than the first");
            break;
        case 0x20:  // dylib ordinal, ULEB
            if (s.uleb() != 1)
                bad("a bind from a library other than the first");
            break;
        case 0x30:
            // No break is needed, as bad() never returns.
            bad("a bind to the image itself, the main program or a flat lookup");
        case 0x40:  // symbol name, with flags in the immediate
            if (imm & 0x1)
                bad("a weak import");
            symbol = s.cstring();
            break;
        case 0x50:  // type
            if (imm != 1)
                bad("a bind other than a pointer");
            break;
        case 0x60:
            addend = s.sleb();
            break;
        case 0x70:
            c.seek(imm, s.uleb());
            break;
        case 0x80:
            // Offsets are unsigned and wrap, so a large ULEB value can also move the position
            // backwards; at() checks where it ends up.
            c.offset += s.uleb();
            break;
        case 0x90:
            out.push_back(c.at(symbol, addend, lazy));
            c.offset += kPointer;
            break;
        case 0xA0:
            out.push_back(c.at(symbol, addend, lazy));
            // The number is the gap after the pointer just recorded, so the pointer's own 8 bytes
            // are added to it.
            c.offset += s.uleb() + kPointer;
            break;
        case 0xB0:
            out.push_back(c.at(symbol, addend, lazy));
            // The immediate counts whole pointers to skip: with 2, the offset moves 2 * 8 + 8 = 24
            // bytes.
            c.offset += imm * kPointer + kPointer;
            break;
        case 0xC0:
            // The count comes before the skip in the stream, so the two reads must stay in this
            // order. A count of 3 and a skip of 8 from offset 0x10 bind 0x10, 0x20 and 0x30 to the
            // same symbol and leave the offset at 0x40.
            count = s.uleb();
            skip = s.uleb();
            for (uint64_t i = 0; i < count; ++i) {
                out.push_back(c.at(symbol, addend, lazy));
                c.offset += skip + kPointer;
            }
            break;
        default:
            bad("bind opcode " + std::to_string(op));
        }
    }
    return out;
}

}  // namespace

const char* cpuName(uint32_t cpu)
{
    return cpu == kCpuX86_64 ? "x86_64" : cpu == kCpuArm64 ? "arm64" : "unknown";
}

// The third part is left out when zero: 0x000A0D04 gives "10.13.4", 0x000A0D00 gives "10.13".
std::string versionText(uint32_t v)
{
    std::string s = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF);
    if (v & 0xFF)
        s += "." + std::to_string(v & 0xFF);
    return s;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        bad("cannot open " + path);
    std::vector<uint8_t> v;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// A fat file's slices: (cpu, offset, size) for each.
namespace {
struct SliceEntry {
    uint32_t cpu;
    uint64_t offset, size;
};

// A thin file comes back as one entry covering the whole file, so callers need not tell the two
// kinds apart. The universal header is big-endian while the Mach-O header is read as
// little-endian, hence the two different reads of the first word.
std::vector<SliceEntry> sliceTable(const std::vector<uint8_t>& file)
{
    const Bytes b{file.data(), file.size()};
    if (b.be32(0) != kFatMagic) {
        if (b.le32(0) != kMagic64)
            bad("neither a universal nor a 64-bit Mach-O file");
        return {{b.le32(4), 0, file.size()}};
    }
    std::vector<SliceEntry> out;
    const uint32_t n = b.be32(4);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = 8 + 20 * uint64_t(i);  // cputype, subtype, offset, size, align
        const SliceEntry e{b.be32(at), b.be32(at + 8), b.be32(at + 12)};
        // parse copies these ranges with plain iterators, so they must be known to lie in the file
        // before an entry is returned.
        b.need(e.offset, e.size);
        out.push_back(e);
    }
    return out;
}
}  // namespace

std::vector<uint32_t> slices(const std::vector<uint8_t>& file)
{
    std::vector<uint32_t> out;
    for (const SliceEntry& e : sliceTable(file))
        out.push_back(e.cpu);
    return out;
}

// Offsets in the commands count from the start of the slice, not of the file, which is why the
// slice is copied out on its own. Should the table list the CPU twice, the last entry is the one
// used.
Image parse(const std::vector<uint8_t>& file, uint32_t cpu)
{
    Image m;
    for (const SliceEntry& e : sliceTable(file))
        if (e.cpu == cpu) {
            m.bytes.assign(file.begin() + static_cast<ptrdiff_t>(e.offset),
                           file.begin() + static_cast<ptrdiff_t>(e.offset + e.size));
            m.sliceOffset = e.offset;
        }
    if (m.bytes.empty())
        bad(std::string("no ") + cpuName(cpu) + " slice");
    const Bytes b = whole(m);
    // The CPU in the universal table is only a claim about the slice, so the slice's own header
    // must agree with it.
    if (b.le32(0) != kMagic64 || b.le32(4) != cpu)
        bad("the slice's header is not a 64-bit Mach-O header for its CPU");
    m.cpu = cpu;
    m.filetype = b.le32(12);
    const uint32_t ncmds = b.le32(16), sizeofcmds = b.le32(20);
    m.flags = b.le32(24);
    b.need(32, sizeofcmds);
    // The commands start right after the 32-byte header.
    uint64_t at = 32;
    for (uint32_t i = 0; i < ncmds; ++i) {
        const uint32_t cmd = b.le32(at), size = b.le32(at + 4);
        // The smallest command is its type and size, 8 bytes; accepting less, zero above all,
        // would let at stand still or land inside the command just read. The 64-bit sum cannot
        // wrap.
        if (size < 8 || at + size > 32 + uint64_t(sizeofcmds))
            bad("load command " + std::to_string(i) + " overruns the commands");
        m.commands.push_back(cmd);
        switch (cmd) {
        case kSegment64: {
            Segment s{b.fixed(at + 8, 16), b.le64(at + 24), b.le64(at + 32), b.le64(at + 40), b.le64(at + 48),
                      b.le32(at + 56), b.le32(at + 60), {}};
            const uint32_t nsects = b.le32(at + 64);
            // The command is 72 bytes and each section adds 80, so two sections need 232. The
            // product is taken in 64 bits so that a huge count cannot wrap to a small one.
            if (72 + 80 * uint64_t(nsects) > size)
                bad("segment " + s.name + ": sections overrun the command");
            // Memory beyond filesize has no bytes in the file, so vmsize may be larger but never
            // smaller.
            if (s.filesize > s.vmsize)
                bad("segment " + s.name + ": more file than memory");
            b.need(s.fileoff, s.filesize);
            for (uint32_t k = 0; k < nsects; ++k) {
                const uint64_t sa = at + 72 + 80 * uint64_t(k);
                Section sec{b.fixed(sa, 16), b.le64(sa + 32), b.le64(sa + 40), b.le32(sa + 48), b.le32(sa + 64)};
                if (sec.addr < s.vmaddr || sec.addr + sec.size > s.vmaddr + s.vmsize)
                    bad("section " + sec.name + " outside segment " + s.name);
                s.sections.push_back(sec);
            }
            m.segments.push_back(s);
            break;
        }
        case kLoadDylib:
            // The name's offset counts from the start of the command, not of the slice.
            m.dylibs.push_back(b.cstring(at + b.le32(at + 8)));
            break;
        case kDyldInfo:
        case kDyldInfoOnly:
            // These ranges are stored unchecked; the methods that decode them check them through
            // sub().
            m.dyldInfo = true;
            m.rebaseOff = b.le32(at + 8);
            m.rebaseSize = b.le32(at + 12);
            m.bindOff = b.le32(at + 16);
            m.bindSize = b.le32(at + 20);
            m.weakOff = b.le32(at + 24);
            m.weakSize = b.le32(at + 28);
            m.lazyOff = b.le32(at + 32);
            m.lazySize = b.le32(at + 36);
            m.exportOff = b.le32(at + 40);
            m.exportSize = b.le32(at + 44);
            break;
        case kSymtab:
            m.symOff = b.le32(at + 8);
            m.nSyms = b.le32(at + 12);
            m.strOff = b.le32(at + 16);
            m.strSize = b.le32(at + 20);
            // symbols() indexes some of these bytes directly and relies on this check.
            b.need(m.symOff, 16 * uint64_t(m.nSyms));
            b.need(m.strOff, m.strSize);
            break;
        case kVersionMinMacos:
            m.versionCommand = cmd;
            m.minos = b.le32(at + 8);
            m.sdk = b.le32(at + 12);
            break;
        case kBuildVersion:
            // This command has a platform word that the older one lacks, so its versions sit 4
            // bytes further on.
            if (b.le32(at + 8) != kPlatformMacos)
                bad("built for a platform other than macOS");
            m.versionCommand = cmd;
            m.minos = b.le32(at + 12);
            m.sdk = b.le32(at + 16);
            break;
        case kCodeSignature:
            m.signatureOff = b.le32(at + 8);
            m.signatureSize = b.le32(at + 12);
            b.need(m.signatureOff, m.signatureSize);
            break;
        default:
            break;
        }
        at += size;
    }
    return m;
}

const Segment& Image::headerSegment() const
{
    // A segment with no bytes in the file can also have file offset 0, so filesize is tested too.
    // The reference returned points into segments and lasts only as long as that vector is left
    // alone.
    for (const Segment& s : segments)
        if (s.fileoff == 0 && s.filesize > 0)
            return s;
    bad("no segment maps the header");
}

std::vector<Fixup> Image::rebases() const
{
    std::vector<Fixup> out;
    if (rebaseSize == 0)
        return out;
    Stream s{whole(*this).sub(rebaseOff, rebaseSize)};
    Cursor c{*this};
    // Records the pointer at the current place, then steps over it and AFTER more bytes. The empty
    // symbol is what marks the fixup as a rebase.
    auto rebase = [&](uint64_t after) {
        out.push_back(c.at("", 0, false));
        c.offset += after + kPointer;
    };
    while (!s.done()) {
        const uint8_t op = s.byte(), imm = op & 0x0F;
        uint64_t count, skip;
        switch (op & 0xF0) {
        case 0x00:
            return out;
        case 0x10:  // type
            if (imm != 1)
                bad("a rebase other than a pointer");
            break;
        case 0x20:
            c.seek(imm, s.uleb());
            break;
        case 0x30:
            c.offset += s.uleb();
            break;
        case 0x40:
            // Unlike the bind opcode that scales its immediate, this one only moves and records
            // nothing.
            c.offset += imm * kPointer;
            break;
        case 0x50:
            for (unsigned i = 0; i < imm; ++i)
                rebase(0);
            break;
        case 0x60:
            count = s.uleb();
            for (uint64_t i = 0; i < count; ++i)
                rebase(0);
            break;
        case 0x70:
            rebase(s.uleb());
            break;
        case 0x80:
            // With a count of 2 and a skip of 16 from offset 0, this rebases 0 and 24 and leaves
            // the offset at 48.
            count = s.uleb();
            skip = s.uleb();
            for (uint64_t i = 0; i < count; ++i)
                rebase(skip);
            break;
        default:
            bad("rebase opcode " + std::to_string(op));
        }
    }
    return out;
}

std::vector<Fixup> Image::binds() const
{
    // The lazy fixups follow the others in the result and can be told apart by their lazy flag.
    std::vector<Fixup> out = bindStream(*this, bindOff, bindSize, false);
    const std::vector<Fixup> lazy = bindStream(*this, lazyOff, lazySize, true);
    out.insert(out.end(), lazy.begin(), lazy.end());
    return out;
}

std::vector<Fixup> Image::weakBinds() const
{
    return bindStream(*this, weakOff, weakSize, false);
}

// The trie: each node a terminal part (its size, then the flags and the
// offset of a symbol ending there) and its children (a count, then each
// edge's text and the child's offset in the trie).
std::vector<Export> Image::exports() const
{
    std::vector<Export> out;
    if (exportSize == 0)
        return out;
    const Bytes trie = whole(*this).sub(exportOff, exportSize);
    std::vector<std::pair<uint64_t, std::string>> todo = {{0, ""}};
    size_t visited = 0;
    while (!todo.empty()) {
        // A node takes at least two bytes, its terminal size and its child count, so a trie of
        // separate nodes never has more nodes than bytes. A child offset that leads back to an
        // ancestor would otherwise keep the loop going for ever.
        if (++visited > trie.size)
            bad("the export trie has a loop");
        // A copy, not a reference, as pop_back destroys the entry.
        const auto [node, prefix] = todo.back();
        todo.pop_back();
        Stream s{trie, static_cast<size_t>(node)};
        const uint64_t terminal = s.uleb();
        // Worked out before the terminal part is read, so that the children are found by its
        // stated size whatever was read from it.
        const size_t children = s.at + terminal;
        if (terminal > 0) {
            const uint64_t kind = s.uleb();
            // Other kinds, such as re-exports, hold something other than a lone offset after the
            // flags, so the read below would misinterpret them.
            if (kind & ~uint64_t(0x04))  // only regular symbols, possibly weak
                bad("export " + prefix + " has flags " + std::to_string(kind));
            out.push_back({prefix, s.uleb(), kind});
        }
        s.at = children;
        const uint8_t n = s.byte();
        for (uint8_t i = 0; i < n; ++i) {
            const std::string edge = s.cstring();
            todo.push_back({s.uleb(), prefix + edge});
        }
    }
    return out;
}

std::vector<Symbol> Image::symbols() const
{
    std::vector<Symbol> out;
    // Names are offsets into the string table, and searching in this sub-range keeps a name from
    // running on into whatever follows the table.
    const Bytes b = whole(*this), strings = b.sub(strOff, strSize);
    for (uint32_t i = 0; i < nSyms; ++i) {
        const uint64_t at = symOff + 16 * uint64_t(i);
        const uint32_t name = b.le32(at);
        out.push_back({strings.cstring(name), b.data[at + 4], b.data[at + 5], b.le64(at + 8)});
    }
    return out;
}

// The embedded signature: a super blob (magic, length, count, then each
// blob's type and offset), all big-endian; the code directory among them.
CodeDirectory Image::codeDirectory() const
{
    if (signatureSize == 0)
        bad("no code signature");
    const Bytes sig = whole(*this).sub(signatureOff, signatureSize);
    // The blob may be shorter than the space set aside for it, so only a greater length is
    // refused.
    if (sig.be32(0) != kEmbeddedSignature || sig.be32(4) > sig.size)
        bad("the code signature is not an embedded signature");
    const uint32_t count = sig.be32(8);
    for (uint32_t i = 0; i < count; ++i) {
        if (sig.be32(12 + 8 * uint64_t(i)) != kCodeDirectorySlot)
            continue;
        // Offsets in the index count from the start of the super blob, and the blob's own length,
        // its second word, bounds the view used from here on.
        const uint32_t at = sig.be32(16 + 8 * uint64_t(i));
        const Bytes cd = sig.sub(at, sig.be32(at + 4));
        if (cd.be32(0) != kCodeDirectory)
            bad("the code directory's slot holds no code directory");
        // magic, length, version, flags, hash offset, identifier offset,
        // special slots, code slots, code limit, then the hash size, type,
        // platform and page size (log 2) as bytes.
        cd.need(40, 4);
        CodeDirectory d{cd.be32(8),  cd.be32(12), cd.be32(32), cd.be32(28),   cd.be32(24), cd.be32(16),
                        cd.data[36], cd.data[37], cd.data[39], cd.cstring(cd.be32(20)), signatureOff + at};
        // Older directories lack these fields, which then stay zero. Each is a 64-bit big-endian
        // number, read as two halves with the high one first.
        if (d.version >= 0x20400) {
            d.execSegBase = uint64_t(cd.be32(64)) << 32 | cd.be32(68);
            d.execSegLimit = uint64_t(cd.be32(72)) << 32 | cd.be32(76);
            d.execSegFlags = uint64_t(cd.be32(80)) << 32 | cd.be32(84);
        }
        // hashOffset points at the hash of page 0, and the special slots' hashes lie just before
        // it: with hashOffset 164, two special slots and 32-byte hashes, the range starts at 100.
        // Should the special slots need more room than there is, the 64-bit subtraction wraps to a
        // huge offset, which need() refuses.
        cd.need(d.hashOffset - uint64_t(d.nSpecialSlots) * d.hashSize,
                uint64_t(d.nSpecialSlots + uint64_t(d.nCodeSlots)) * d.hashSize);
        return d;
    }
    bad("the code signature has no code directory");
}

}  // namespace macho
