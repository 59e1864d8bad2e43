// What the host checks share, on Linux and on Windows alike: their tally
// of checks, the platform's loader, the fixed stereo signal they render, a
// reference render through a fresh VST 2.x instance, a comparison to the
// bit, and the sweep of rates with the host in every floating-point mode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "float_modes.h"
#include "plugin/vst2/vst.h"
#include "unusable_rates.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(MORVEK_MACHO_LOADER)
#include "macho/loader.h"
#else
#include <dlfcn.h>
#endif

inline int passed = 0, failed = 0;

// Counts a check; a failed one is printed.
inline void check(bool ok, const std::string& what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// A symbol of a module, loaded the way hosts load it (dlopen, or
// LoadLibrary under Windows; a macOS bundle through the tests' own Mach-O
// loader); null when either fails.
inline void* symbolOf(const std::string& path, const char* name)
{
#ifdef _WIN32
    HMODULE m = LoadLibraryA(path.c_str());
    return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
#elif defined(MORVEK_MACHO_LOADER)
    return macho::symbolOf(path, name);
#else
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return m ? dlsym(m, name) : nullptr;
#endif
}

// A fixed stereo signal from integer noise and a float resonator: plain
// arithmetic, so both platforms make the same bits without a maths library.
inline std::vector<float> checkSignal(size_t frames)
{
    std::vector<float> s(2 * frames);
    uint32_t seed = 12345;
    float c = 1.0f, q = 0.0f;
    const float k = 0.0261769f;  // about 200 Hz at 48 kHz
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        c = c - k * q;
        q = q + k * c;
        const float level = i < frames / 2 ? 0.2f : 0.9f;
        s[2 * i] = level * (0.7f * c + 0.3f * noise);
        s[2 * i + 1] = level * (0.5f * q - 0.4f * noise);
    }
    return s;
}

// Interleaved stereo apart into its two channels, and back.
struct Stereo {
    std::vector<float> l, r;
};

inline Stereo split(const std::vector<float>& in)
{
    Stereo s{std::vector<float>(in.size() / 2), std::vector<float>(in.size() / 2)};
    for (size_t i = 0; i < s.l.size(); ++i) {
        s.l[i] = in[2 * i];
        s.r[i] = in[2 * i + 1];
    }
    return s;
}

inline std::vector<float> interleave(const Stereo& s)
{
    std::vector<float> out(2 * s.l.size());
    for (size_t i = 0; i < s.l.size(); ++i) {
        out[2 * i] = s.l[i];
        out[2 * i + 1] = s.r[i];
    }
    return out;
}

// Interleaved stereo through a fresh VST 2.x instance, opened and given the
// rate, in blocks of 512.
inline std::vector<float> renderVst2(AEffect* (*entry)(audioMasterCallback), float rate, const std::vector<float>& in)
{
    AEffect* e = entry([](AEffect*, int32_t, int32_t, intptr_t, void*, float) -> intptr_t { return 0; });
    e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
    e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate);
    Stereo s = split(in), o = split(in);
    const size_t frames = s.l.size();
    for (size_t pos = 0; pos < frames; pos += 512) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(512, frames - pos));
        float* ins[2] = {&s.l[pos], &s.r[pos]};
        float* outs[2] = {&o.l[pos], &o.r[pos]};
        e->processReplacing(e, ins, outs, n);
    }
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
    return interleave(o);
}

// The renders every binding is held to the VST 2.x module's in: each rate,
// in each pattern of block sizes (cycled through), from a fresh state.
inline const double kRenderRates[] = {44100.0, 48000.0, 96000.0};
inline const std::vector<int> kBlockPatterns[] = {{512}, {1, 7, 64, 333, 1024, 3}, {8192}};

// Interleaved stereo through a binding in the given block sizes (cycled
// through), into a copy or in place; block(inL, inR, outL, outR, n) hands
// one block to the binding.
template <class Block>
std::vector<float> renderInBlocks(const std::vector<float>& in, const std::vector<int>& blocks, bool inPlace,
                                  Block block)
{
    Stereo s = split(in), o = split(in);
    Stereo& into = inPlace ? s : o;
    const size_t frames = s.l.size();
    size_t b = 0;
    for (size_t pos = 0; pos < frames;) {
        const size_t n = std::min(frames - pos, static_cast<size_t>(blocks[b++ % blocks.size()]));
        block(&s.l[pos], &s.r[pos], &into.l[pos], &into.r[pos], n);
        pos += n;
    }
    return interleave(into);
}

// Writes floats to a raw file, for the renders the checks compare; checked
// under the given name.
inline void writeRaw(const char* path, const std::vector<float>& v, const char* what)
{
    FILE* f = std::fopen(path, "wb");
    check(f && std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size(), what);
    if (f)
        std::fclose(f);
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// ---- the host's floating-point state --------------------------------------------

// All of it that a call into the module must leave as it found it: the
// control register with the exception flags (on aarch64 FPCR, and FPSR,
// which holds the flags there), and on x86 the x87 unit's control word.
struct HostState {
    float_modes::FloatControlWord control;
    uint64_t flags;  // aarch64: FPSR; 0 on x86, whose flags are in the control register
    unsigned short x87;
};

inline bool operator==(const HostState& a, const HostState& b)
{
    return a.control == b.control && a.flags == b.flags && a.x87 == b.x87;
}

constexpr unsigned short kX87Default = 0x037F;  // 64-bit precision, to nearest, all masked

#if defined(__x86_64__)
inline unsigned short x87ControlWord()
{
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
inline void setX87ControlWord(unsigned short cw)
{
    __asm__ volatile("fldcw %0" : : "m"(cw));
}
#else
inline unsigned short x87ControlWord()
{
    return kX87Default;
}
inline void setX87ControlWord(unsigned short) {}
#endif

inline HostState hostState()
{
    return {float_modes::readFloatControl(), float_modes::readFloatFlags(), x87ControlWord()};
}

inline void setHostState(const HostState& s)
{
    float_modes::writeFloatControl(s.control);
    float_modes::writeFloatFlags(s.flags);
    setX87ControlWord(s.x87);
}

// A mode a host may be in when it calls the module.
struct HostMode {
    const char* name;
    HostState state;
};

inline HostMode defaultMode()
{
    return {"default", {float_modes::kDefaultMode, 0, kX87Default}};
}

// The others, as far as the processor keeps them (see float_modes::holds):
// the other roundings, every exception unmasked, flushing, every exception
// flag already raised, and on x86 the x87 unit at 24-bit precision.
inline std::vector<HostMode> otherModes()
{
    std::vector<HostMode> modes;
    for (const float_modes::HostMode& m : float_modes::hostModes()) {
        if (float_modes::holds(m.word))
            modes.push_back({m.name, {m.word, 0, kX87Default}});
        else
            std::printf("the processor does not keep the mode '%s': not swept\n", m.name);
    }
#if defined(__aarch64__)
    modes.push_back({"every exception flag raised", {float_modes::kDefaultMode, float_modes::kAllFlags, kX87Default}});
#else
    modes.push_back({"every exception flag raised", {float_modes::kDefaultMode | float_modes::kAllFlags, 0, kX87Default}});
    modes.push_back({"x87 at 24-bit precision", {float_modes::kDefaultMode, 0, 0x007F}});
#endif
    return modes;
}

// The host in a mode while it calls the module: the mode set on
// construction, the caller's state back on destruction. Each call into the
// module goes through operator(), which notes whether the state came back
// exactly as set. Between the calls the checks do no floating-point
// arithmetic, which would raise flags of its own.
class InMode {
public:
    explicit InMode(const HostMode& m) : saved_(hostState()), want_(m.state) { setHostState(want_); }
    ~InMode() { setHostState(saved_); }
    InMode(const InMode&) = delete;
    InMode& operator=(const InMode&) = delete;

    template <class Call>
    auto operator()(Call&& call)
    {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            note();
        } else {
            const auto result = call();
            note();
            return result;
        }
    }
    bool kept() const { return kept_; }

private:
    void note() { kept_ = kept_ && hostState() == want_; }

    HostState saved_, want_;
    bool kept_ = true;
};

// ---- the sweep of rates ------------------------------------------------------------

// Every rate the sweeps render at: the common ones, 2,000 spread
// geometrically from 8 kHz to 768 kHz and 2,000 integer rates evenly over
// the same range. Made by float multiplication, the same bits everywhere.
inline std::vector<float> sweepRates()
{
    std::vector<float> rates = {8000.0f,  11025.0f,  16000.0f,  22050.0f,  32000.0f,  44100.0f, 48000.0f,
                                88200.0f, 96000.0f, 176400.0f, 192000.0f, 384000.0f, 768000.0f, 1234.5678f};
    float fs = 8000.0f;
    for (int i = 0; i < 2000; ++i, fs *= 1.002286f)
        rates.push_back(fs);
    for (int i = 0; i < 2000; ++i)
        rates.push_back(static_cast<float>(8000 + 380 * i));
    return rates;
}

// The same rates for the formats whose hosts give the rate as a double, each
// 0.3 Hz off, between two floats (44100.3 Hz and so on), so that its
// narrowing to float rounds; a narrowing in the host's rounding mode gives
// another float in about half of them.
inline std::vector<double> sweepRatesOffGrid()
{
    std::vector<double> rates;
    for (float fs : sweepRates())
        rates.push_back(static_cast<double>(fs) + 0.3);
    return rates;
}

// A rate at the edge of what the module accepts, and whether it does:
// answers that a narrowing in the host's mode, or a check in it, would
// change (a double between the largest float and infinity, or below half
// the smallest subnormal float, goes to either side with the rounding; a
// subnormal one to 0 when flushed), and rates that trap or raise flags
// when checked or narrowed in the host's mode (NaNs, overflow, underflow).
template <class Rate>
struct EdgeRate {
    Rate rate;
    bool accepted;
};

template <class Rate>
std::vector<EdgeRate<Rate>> edgeRates()
{
    std::vector<EdgeRate<Rate>> edges;
    for (Rate r : unusableRates<Rate>())
        edges.push_back({r, false});
    edges.push_back({Rate(1e-40f), true});
    edges.push_back({Rate(3.4028234663852886e38), true});
    if constexpr (sizeof(Rate) == 8) {
        edges.push_back({3.4028235e38, true});     // rounds to the largest float
        edges.push_back({1.0e-40 + 1e-60, true});  // a subnormal float, rounded
    }
    return edges;
}

// One instance's run at one rate with the host in one mode: whether the rate
// was accepted, what came out (a short render, and whatever else the format
// reports), and whether the host's state came back as set after every call.
struct RateRun {
    bool accepted = false;
    std::vector<float> out;
    bool kept = false;
};

// The sweep: every rate and every edge rate, a fresh instance each, with the
// host in its default mode and in every other (run(rate, mode) makes one
// run). Every mode must give the default mode's answers and bits, and the
// host's state must come back after every call; the edge rates must get
// their answers. The default mode's output at the rates goes to outPath.
// The modes run at once, one thread each: each thread has a control
// register of its own, and hosts run instances on several threads.
template <class Rate, class Run>
int sweepModes(const std::string& what, const std::vector<Rate>& rates, Run run, const char* outPath)
{
    const std::vector<EdgeRate<Rate>> edges = edgeRates<Rate>();
    std::vector<Rate> all = rates;
    for (const EdgeRate<Rate>& e : edges)
        all.push_back(e.rate);
    std::vector<HostMode> modes = otherModes();
    modes.insert(modes.begin(), defaultMode());
    std::vector<std::vector<RateRun>> runs(modes.size());
    std::vector<std::thread> threads;
    for (size_t m = 0; m < modes.size(); ++m)
        threads.emplace_back([&, m] {
            for (Rate rate : all)
                runs[m].push_back(run(rate, modes[m]));
        });
    for (std::thread& t : threads)
        t.join();
    const std::vector<RateRun>& want = runs[0];
    bool answers = true;
    for (size_t r = 0; r < all.size(); ++r)
        answers = answers && want[r].accepted == (r < rates.size() || edges[r - rates.size()].accepted);
    check(answers, "every rate accepted, and every edge rate answered as it should be");
    for (size_t m = 0; m < modes.size(); ++m) {
        size_t differing = 0;
        bool kept = true;
        for (size_t r = 0; r < all.size(); ++r) {
            kept = kept && runs[m][r].kept;
            differing += runs[m][r].accepted != want[r].accepted || !sameBits(runs[m][r].out, want[r].out);
        }
        if (m == 0)
            std::printf("default: the host's state %s\n", kept ? "as it was after every call" : "changed in a call");
        else
            std::printf("%s: %zu of %zu rates differ from the default mode%s\n", modes[m].name, differing,
                        all.size(), kept ? "" : "; the host's state changed in a call");
        check(kept && differing == 0, std::string(modes[m].name) + ": the same bits, the host's state kept");
    }
    std::vector<float> out;
    for (size_t r = 0; r < rates.size(); ++r)
        out.insert(out.end(), want[r].out.begin(), want[r].out.end());
    writeRaw(outPath, out, "sweep written");
    std::printf("sweep of %s over %zu rates and %zu edge rates in %zu modes: %d passed, %d failed\n", what.c_str(),
                rates.size(), edges.size(), modes.size(), passed, failed);
    return failed ? 1 : 0;
}

// ---- the bypass ----------------------------------------------------------------------

// A change of the bypass parameter: the value the host sends, and the frame
// of the whole render from which it holds. A change by flush comes in a
// call with no frames just before the block that starts at that frame.
struct BypassChange {
    size_t frame;
    double value;
    bool flush = false;
};

// A render with changes: the rate, the block sizes (cycled through) and
// the changes in the order the host sends them.
struct BypassCase {
    const char* name;
    double rate;
    std::vector<int> blocks;
    std::vector<BypassChange> changes;
};

// The fade's length the bypass is documented to have: 10 ms, rounded to
// the nearest frame, at least one.
inline uint32_t bypassFadeFrames(double rate)
{
    const long frames = std::lround(rate / 100.0);
    return frames < 1 ? 1 : static_cast<uint32_t>(frames);
}

// The frames of the signal each case renders.
constexpr size_t kBypassFrames = 6144;

// The cases every format with sample-accurate changes is held to (at 48 kHz
// a fade is 480 frames). A format whose changes hold from a block's start
// on (LV2) takes those whose changes all fall on block starts.
inline const std::vector<BypassCase>& bypassCases()
{
    static const std::vector<BypassCase> cases = {
        {"on at offset 0 of a block, then off", 48000, {512}, {{1024, 1.0}, {3072, 0.0}}},
        {"on mid-block, off mid-block", 48000, {512}, {{1100, 1.0}, {2900, 0.0}}},
        {"on at a block's last frame", 48000, {512}, {{1535, 1.0}, {4095, 0.0}}},
        {"fades across blocks of 7", 48000, {7}, {{1000, 1.0}, {2000, 0.0}}},
        {"fades across blocks of 1", 48000, {1}, {{333, 1.0}, {900, 0.0}}},
        {"fades across mixed blocks", 48000, {1, 7, 64, 333, 1024, 3}, {{500, 1.0}, {1700, 0.0}, {2500, 1.0}}},
        {"reversed mid-fade, twice", 48000, {512}, {{1000, 1.0}, {1200, 0.0}, {1300, 1.0}, {2600, 0.0}}},
        {"a flush, then a process", 48000, {512}, {{1024, 1.0, true}, {2560, 0.0, true}}},
        {"several in one block", 48000, {4096}, {{100, 1.0}, {150, 0.0}, {170, 1.0}, {300, 1.0}, {4000, 0.0}}},
        {"a jump as two points", 48000, {512}, {{999, 0.0}, {1000, 1.0}, {2047, 1.0}, {2048, 0.0}}},
        {"two changes at one frame: the last wins", 48000, {512}, {{1000, 1.0}, {1000, 0.0}, {2000, 0.0}, {2000, 1.0}}},
        {"values between the ends", 48000, {512}, {{1000, 0.7}, {2000, 0.3}, {3000, 0.9}, {4000, 0.5}}},
        {"at 44.1 kHz (441 frames)", 44100, {512}, {{700, 1.0}, {2100, 0.0}}},
        {"at 1234.5678 Hz (12 frames)", 1234.5678, {64}, {{100, 1.0}, {105, 0.0}, {500, 1.0}}},
        {"bypassed from the first frame", 48000, {512}, {{0, 1.0}}},
        {"a change in the last block's last frame", 48000, {512}, {{6143, 1.0}}},
    };
    return cases;
}

// Whether every change of a case falls on the start of a block.
inline bool changesAtBlockStarts(const BypassCase& c)
{
    std::vector<size_t> starts;
    size_t b = 0;
    for (size_t pos = 0; pos < kBypassFrames; pos += static_cast<size_t>(c.blocks[b++ % c.blocks.size()]))
        starts.push_back(pos);
    for (const BypassChange& ch : c.changes)
        if (std::find(starts.begin(), starts.end(), ch.frame) == starts.end())
            return false;
    return true;
}

// What a render with the changes must give, computed from the two whole
// renders, dry (the input) and wet (the effect, never bypassed), both
// interleaved stereo: per frame, the changes at it applied (on as the
// format reads a value), the fade's position moved one step towards the
// target, then the frame: wet at position 0, dry at the fade's length, and
// wet * (1 - x) + dry * x in between, x = position / length.
inline std::vector<float> bypassModel(const std::vector<float>& dry, const std::vector<float>& wet, uint32_t fade,
                                      const std::vector<BypassChange>& changes, bool (*on)(double))
{
    std::vector<float> out(wet.size());
    bool target = false;
    uint32_t position = 0;
    size_t next = 0;
    for (size_t i = 0; i < out.size() / 2; ++i) {
        for (; next < changes.size() && changes[next].frame == i; ++next)
            target = on(changes[next].value);
        if (target && position < fade)
            ++position;
        else if (!target && position > 0)
            --position;
        const double x = static_cast<double>(position) / fade;
        for (size_t c = 0; c < 2; ++c) {
            const float w = wet[2 * i + c], d = dry[2 * i + c];
            out[2 * i + c] = position == 0      ? w
                             : position == fade ? d
                                                : static_cast<float>(static_cast<double>(w) * (1.0 - x) +
                                                                     static_cast<double>(d) * x);
        }
    }
    return out;
}

// A state record as the VST 3 and CLAP plug-ins write it, written out here
// byte by byte: 'MRVK', the version, and from version 2 on the bypass, all
// little-endian 32-bit numbers.
inline std::vector<unsigned char> stateRecord(uint32_t version, uint32_t bypassed)
{
    std::vector<unsigned char> r = {'M', 'R', 'V', 'K'};
    for (const uint32_t v : {version, bypassed})
        for (int b = 0; b < 4; ++b)
            r.push_back(static_cast<unsigned char>(v >> (8 * b)));
    if (version == 1)
        r.resize(8);
    return r;
}

// The changes of a case that fall in the block [from, from + n), by
// offset, and those by flush before it.
inline std::vector<BypassChange> changesIn(const BypassCase& c, size_t from, size_t n, bool flushed)
{
    std::vector<BypassChange> in;
    for (const BypassChange& ch : c.changes)
        if (ch.flush == flushed && ch.frame >= from && ch.frame < from + (flushed ? 1 : n))
            in.push_back({ch.frame - from, ch.value, ch.flush});
    return in;
}

// The bypass's table: each case rendered through a format (render(case,
// input) gives the render with the changes, plain(case, input) the one
// without), compared with the model, one line each.
template <class Render, class Plain>
void checkBypassCases(const char* format, const std::vector<BypassCase>& cases, bool (*on)(double), Render render,
                      Plain plain)
{
    const std::vector<float> in = checkSignal(kBypassFrames);
    std::printf("%s bypass against the model of the crossfade:\n", format);
    for (const BypassCase& c : cases) {
        const std::vector<float> got = render(c, in), wet = plain(c, in);
        const std::vector<float> want = bypassModel(in, wet, bypassFadeFrames(c.rate), c.changes, on);
        size_t differ = got.size() == want.size() ? 0 : want.size();
        for (size_t k = 0; k < got.size() && k < want.size(); ++k)
            differ += std::memcmp(&got[k], &want[k], sizeof(float)) != 0;
        std::printf("  %-44s %6zu samples, %zu differ\n", c.name, want.size(), differ);
        check(differ == 0, std::string(format) + " bypass: " + c.name);
    }
}
