// Drives a Morvek module the way a host does, through the platform's own
// loader (dlopen, or LoadLibrary under Windows), and renders a fixed signal
// to a raw file of floats. The same program is built for Linux and for
// Windows, so that both modules are checked alike and their renders compared.
//
//   host_check MODULE OUT.raw     checks, then renders to OUT.raw
//   host_check sweep MODULE OUT.raw
//                                 renders a short signal at some 4,000 sample
//                                 rates, a fresh instance each, to OUT.raw;
//                                 fails if any call made with the host in
//                                 another floating-point mode changes any
//                                 bit or answer, or leaves the host's state
//                                 (flags included) other than it was
//   host_check blocks MODULE OUT.raw
//                                 renders a signal and its decay into silence
//                                 at 8 rates, each in blocks of 1, 7, 64, 512
//                                 and 4,096 frames and of random lengths, to
//                                 OUT.raw
//   host_check inputs DIR        writes the inputs of the three renders
//                                 above, their rates and block sizes, to
//                                 DIR, for other hosts of the chain (the
//                                 web build's) to render alike
//   host_check compare A.raw B.raw BOUND
//                                 largest difference, fails above BOUND (at
//                                 bound 0, on any bit that differs)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host_checks.h"
#include "descriptor.h"
#include "float_modes.h"
#include "plugin/vst2/vst.h"

namespace {

typedef AEffect* (*Entry)(audioMasterCallback);

intptr_t hostCallback(AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == 1 ? 2400 : 0;  // the interface version; nothing else
}

Entry loadEntry(const char* path)
{
    return reinterpret_cast<Entry>(symbolOf(path, "VSTPluginMain"));
}

// The renders' signals, rates and block sizes.
constexpr size_t kRenderFrames = 48000, kSweepFrames = 256;
constexpr float kBlockRates[] = {8000.0f, 11025.0f, 22050.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f};
constexpr size_t kBlockSizes[] = {1, 7, 64, 512, 4096, 0};

// The block render's signal: a short burst, then its decay into silence.
std::vector<float> blocksSignal()
{
    std::vector<float> in = checkSignal(12000);
    in.resize(2 * 60000, 0.0f);
    return in;
}

// Renders interleaved stereo through an effect in blocks of the given size
// (0: random sizes up to 700 frames, from a linear congruential generator
// seeded with 777, each 1 + (seed >> 8) % 700), each call through the
// host's mode.
std::vector<float> render(AEffect* e, const std::vector<float>& in, InMode& host, size_t block = 512)
{
    const size_t frames = in.size() / 2, longest = block ? block : 700;
    std::vector<float> out(in.size()), l(longest), r(longest), ol(longest), orr(longest);
    uint32_t seed = 777;
    for (size_t pos = 0, n; pos < frames; pos += n) {
        seed = seed * 1664525u + 1013904223u;
        n = block ? block : 1 + (seed >> 8) % longest;
        n = frames - pos < n ? frames - pos : n;
        for (size_t i = 0; i < n; ++i) {
            l[i] = in[2 * (pos + i)];
            r[i] = in[2 * (pos + i) + 1];
        }
        float* ins[2] = {l.data(), r.data()};
        float* outs[2] = {ol.data(), orr.data()};
        host([&] { e->processReplacing(e, ins, outs, static_cast<int32_t>(n)); });
        for (size_t i = 0; i < n; ++i) {
            out[2 * (pos + i)] = ol[i];
            out[2 * (pos + i) + 1] = orr[i];
        }
    }
    return out;
}

std::vector<float> render(AEffect* e, const std::vector<float>& in, size_t block = 512)
{
    InMode host(defaultMode());
    return render(e, in, host, block);
}

int checkModule(const char* path, const char* outPath)
{
    Entry entry = loadEntry(path);
    if (!entry) {
        std::printf("FAIL: cannot load %s or find VSTPluginMain\n", path);
        return 1;
    }
    AEffect* a = entry(hostCallback);
    AEffect* b = entry(hostCallback);
    check(a && b && a != b, "two calls give two descriptors");
    if (!a || !b)
        return 1;

    check(fieldAt<int32_t>(a, 0) == 0x56737450, "magic at 0");
    check(fieldAt<void*>(a, 8) != nullptr, "dispatcher at 8");
    check(fieldAt<int32_t>(a, 40) == 1 && fieldAt<int32_t>(a, 44) == 0, "programs and parameters at 40, 44");
    check(fieldAt<int32_t>(a, 48) == 2 && fieldAt<int32_t>(a, 52) == 2, "inputs and outputs at 48, 52");
    check(fieldAt<int32_t>(a, 56) == 16, "flags at 56");
    check(fieldAt<int32_t>(a, 112) == 0x44294511, "unique ID at 112");
    check(fieldAt<void*>(a, 120) != nullptr, "processReplacing at 120");
    check(fieldAt<void*>(a, 16) == nullptr && fieldAt<void*>(a, 128) == nullptr, "no legacy or double callback");

    struct Text {
        int32_t op;
        const char* text;
        size_t bytes;
    } texts[] = {{effGetEffectName, "Morvek", 7}, {effGetVendorString, "Tovelmark", 10},
                 {effGetProductString, "Morvek", 7}};
    for (const Text& t : texts) {
        unsigned char buf[64];
        std::memset(buf, 0xAA, sizeof buf);
        const intptr_t result = a->dispatcher(a, t.op, 0, 0, buf, 0.0f);
        bool rest = true;
        for (size_t i = t.bytes; i < sizeof buf; ++i)
            rest = rest && buf[i] == 0xAA;
        check(result == 1 && std::memcmp(buf, t.text, t.bytes) == 0 && rest, t.text);
    }

    check(a->dispatcher(a, effOpen, 0, 0, nullptr, 0.0f) == 1, "open answers 1");
    check(a->dispatcher(a, effSetSampleRate, 0, 0, nullptr, 48000.0f) == 1, "48 kHz answers 1");
    check(a->dispatcher(a, effSetSampleRate, 0, 0, nullptr, 0.0f) == 0, "rate 0 answers 0");
    check(a->dispatcher(a, 5, 0, 0, nullptr, 0.0f) == 0 && a->dispatcher(a, 1000, 0, 0, nullptr, 0.0f) == 0,
          "unknown requests answer 0");

    // Two instances do not hear each other: b renders the signal as a fresh
    // instance c does, while a processes something else in between.
    const std::vector<float> in = checkSignal(kRenderFrames);
    b->dispatcher(b, effOpen, 0, 0, nullptr, 0.0f);
    b->dispatcher(b, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    render(a, checkSignal(10000));
    const std::vector<float> fromB = render(b, in);
    AEffect* c = entry(hostCallback);
    c->dispatcher(c, effOpen, 0, 0, nullptr, 0.0f);
    c->dispatcher(c, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    const std::vector<float> fromC = render(c, in);
    check(std::memcmp(fromB.data(), fromC.data(), fromB.size() * sizeof(float)) == 0,
          "two instances are independent");

    bool bounded = true;
    for (float v : fromC)
        bounded = bounded && std::isfinite(v) && std::fabs(v) <= 1.0f;
    check(bounded, "the render is finite and within [-1, 1]");

    // The callback leaves the caller's floating-point state as it found it,
    // flags included, whatever it was, and lets no subnormal number out of a
    // decaying tail.
    bool modeKept = true, noSubnormal = true;
    std::vector<HostMode> modes = otherModes();
    modes.insert(modes.begin(), defaultMode());
    std::vector<float> tail(2 * 48000, 0.0f);
    std::copy(in.begin(), in.begin() + 2 * 512, tail.begin());
    for (const HostMode& m : modes) {
        std::vector<float> out;
        {
            InMode host(m);
            out = render(c, tail, host);
            modeKept = modeKept && host.kept();
        }
        for (float v : out)
            noSubnormal = noSubnormal && std::fpclassify(v) != FP_SUBNORMAL;
    }
    check(modeKept, "the host's floating-point state is unchanged after every call");
    check(noSubnormal, "no subnormal output from a decaying tail");

    check(a->dispatcher(a, effClose, 0, 0, nullptr, 0.0f) == 0, "close answers 0");
    b->dispatcher(b, effClose, 0, 0, nullptr, 0.0f);
    c->dispatcher(c, effClose, 0, 0, nullptr, 0.0f);

    writeRaw(outPath, fromC, "render written");
    std::printf("host check of %s: %d passed, %d failed\n", path, passed, failed);
    return failed ? 1 : 0;
}

// A fresh instance made, opened, given the rate, fed a short signal and
// closed, every call with the host in the mode.
RateRun runAt(Entry entry, float rate, const HostMode& mode, const std::vector<float>& in)
{
    RateRun r;
    InMode host(mode);
    AEffect* e = host([&] { return entry(hostCallback); });
    if (!e)
        return r;
    const intptr_t opened = host([&] { return e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f); });
    r.accepted = opened == 1 && host([&] { return e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate); }) == 1;
    if (r.accepted)
        r.out = render(e, in, host);
    host([&] { return e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f); });
    r.kept = host.kept();
    return r;
}

int sweep(const char* path, const char* outPath)
{
    Entry entry = loadEntry(path);
    if (!entry) {
        std::printf("FAIL: cannot load %s or find VSTPluginMain\n", path);
        return 1;
    }
    const std::vector<float> in = checkSignal(kSweepFrames);
    return sweepModes(path, sweepRates(), [&](float rate, const HostMode& mode) { return runAt(entry, rate, mode, in); },
                      outPath);
}

// The signal and its decay into silence at 8 rates, a fresh instance for
// each block size, all written to one file.
int blocks(const char* path, const char* outPath)
{
    Entry entry = loadEntry(path);
    if (!entry) {
        std::printf("FAIL: cannot load %s or find VSTPluginMain\n", path);
        return 1;
    }
    const std::vector<float> in = blocksSignal();
    std::vector<float> all;
    for (float rate : kBlockRates)
        for (size_t block : kBlockSizes) {
            AEffect* e = entry(hostCallback);
            const bool ready = e && e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f) == 1 &&
                               e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate) == 1;
            check(ready, "opened and given the rate");
            if (!ready)
                return 1;
            const std::vector<float> out = render(e, in, block);
            all.insert(all.end(), out.begin(), out.end());
            e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
        }
    writeRaw(outPath, all, "blocks written");
    std::printf("block render of %s: %d passed, %d failed\n", path, passed, failed);
    return failed ? 1 : 0;
}

int inputs(const std::string& dir)
{
    std::vector<float> blockSizes;
    for (size_t b : kBlockSizes)
        blockSizes.push_back(static_cast<float>(b));
    writeRaw((dir + "/render-in.raw").c_str(), checkSignal(kRenderFrames), "render input written");
    writeRaw((dir + "/sweep-in.raw").c_str(), checkSignal(kSweepFrames), "sweep input written");
    writeRaw((dir + "/sweep-rates.raw").c_str(), sweepRates(), "sweep rates written");
    writeRaw((dir + "/blocks-in.raw").c_str(), blocksSignal(), "block render input written");
    writeRaw((dir + "/blocks-rates.raw").c_str(), std::vector<float>(std::begin(kBlockRates), std::end(kBlockRates)),
             "block render rates written");
    writeRaw((dir + "/blocks-sizes.raw").c_str(), blockSizes, "block sizes written");
    return failed ? 1 : 0;
}

std::vector<float> readRaw(const char* path)
{
    std::vector<float> v;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return v;
    float x;
    while (std::fread(&x, sizeof x, 1, f) == 1)
        v.push_back(x);
    std::fclose(f);
    return v;
}

int compare(const char* a, const char* b, double bound)
{
    const std::vector<float> x = readRaw(a), y = readRaw(b);
    if (x.empty() || x.size() != y.size()) {
        std::printf("FAIL: %s and %s differ in length (%zu, %zu)\n", a, b, x.size(), y.size());
        return 1;
    }
    double worst = 0;
    size_t differing = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double d = std::fabs(static_cast<double>(x[i]) - y[i]);
        worst = d > worst ? d : worst;
        differing += std::memcmp(&x[i], &y[i], sizeof x[i]) != 0;
    }
    std::printf("largest difference %.3g over %zu samples (%zu differ), bound %.3g\n", worst, x.size(),
                differing, bound);
    return worst <= bound && (bound > 0 || differing == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "compare") == 0)
        return compare(argv[2], argv[3], std::atof(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "blocks") == 0)
        return blocks(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "inputs") == 0)
        return inputs(argv[2]);
    if (argc == 3)
        return checkModule(argv[1], argv[2]);
    std::fprintf(stderr, "usage: host_check MODULE OUT.raw | host_check sweep MODULE OUT.raw | "
                         "host_check blocks MODULE OUT.raw | host_check inputs DIR | host_check compare A.raw B.raw BOUND\n");
    return 2;
}
