// Drives the LV2 plug-in the way a host does, through dlopen, on Linux on
// x86-64 and on aarch64 alike: the sweep of rates with the host in every
// floating-point mode that the other formats' checks make too, and the
// enable port (the bypass) against a model of the crossfade. Writes the
// default mode's renders for comparison across platforms.
//
//   lv2_check bypass BUNDLE
//                     the bypass's changes at block starts against the
//                     model; an instance activated disabled passes its
//                     input through, to the bit
//
//   lv2_check sweep BUNDLE OUT.raw
//                     some 4,000 rates and the edge rates, a fresh instance
//                     each, with the host in every floating-point mode: the
//                     same answers and bits as in the default mode, and the
//                     host's state as it was after every call
#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_checks.h"

namespace {

// A fresh instance made at the rate, its ports connected, activated, fed a
// short signal in one run, deactivated and cleaned up, every call with the
// host in the mode.
RateRun runAt(const LV2_Descriptor* d, const std::string& bundle, double rate, const HostMode& mode,
              const std::vector<float>& in)
{
    static const LV2_Feature* const kNoFeatures[] = {nullptr};
    Stereo s = split(in), o = split(in);
    RateRun run;
    {
        InMode host(mode);
        LV2_Handle h = host([&] { return d->instantiate(d, rate, bundle.c_str(), kNoFeatures); });
        run.accepted = h != nullptr;
        if (h) {
            float* ports[4] = {s.l.data(), s.r.data(), o.l.data(), o.r.data()};
            for (uint32_t port = 0; port < 4; ++port)
                host([&] { d->connect_port(h, port, ports[port]); });
            host([&] { d->activate(h); });
            host([&] { d->run(h, static_cast<uint32_t>(s.l.size())); });
            if (d->deactivate)
                host([&] { d->deactivate(h); });
            host([&] { d->cleanup(h); });
        }
        run.kept = host.kept();
    }
    if (run.accepted)
        run.out = interleave(o);
    return run;
}

const LV2_Descriptor* descriptorOf(const std::string& bundle)
{
    const std::string binary = bundle + "/morvek.so";
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(symbolOf(binary, "lv2_descriptor"));
    const LV2_Descriptor* d = entry ? entry(0) : nullptr;
    if (!d)
        std::printf("FAIL: cannot load %s or find its descriptor\n", binary.c_str());
    return d;
}

// The enable port says the opposite of a bypass parameter: a bypass value
// v is sent as 1 - v, and the plug-in is bypassed where that is 0 or below.
float enableFor(double bypass)
{
    return static_cast<float>(1.0 - bypass);
}

bool onLv2(double v)
{
    return !(enableFor(v) > 0.0f);
}

// A fresh instance at the case's rate, its enable port set before the
// activation to `first`, then, with changes, to each change's value before
// the block it starts; the input in the case's blocks.
std::vector<float> renderBypassLv2(const LV2_Descriptor* d, const std::string& bundle, const BypassCase& c,
                                   const std::vector<float>& in, bool changes, float first = 1.0f)
{
    static const LV2_Feature* const kNoFeatures[] = {nullptr};
    LV2_Handle h = d->instantiate(d, c.rate, bundle.c_str(), kNoFeatures);
    float enable = first;
    d->connect_port(h, 4, &enable);
    d->activate(h);
    size_t pos = 0;
    const std::vector<float> out =
        renderInBlocks(in, c.blocks, false, [&](float* inL, float* inR, float* outL, float* outR, size_t n) {
            for (const bool flushed : {true, false})
                for (const BypassChange& ch : changes ? changesIn(c, pos, 1, flushed) : std::vector<BypassChange>{})
                    enable = enableFor(ch.value);
            float* ports[4] = {inL, inR, outL, outR};
            for (uint32_t port = 0; port < 4; ++port)
                d->connect_port(h, port, ports[port]);
            d->run(h, static_cast<uint32_t>(n));
            pos += n;
        });
    if (d->deactivate)
        d->deactivate(h);
    d->cleanup(h);
    return out;
}

int bypass(const std::string& bundle)
{
    const LV2_Descriptor* d = descriptorOf(bundle);
    if (!d)
        return 1;
    std::vector<BypassCase> cases;
    for (const BypassCase& c : bypassCases())
        if (changesAtBlockStarts(c))
            cases.push_back(c);
    cases.push_back({"enable values -1, 0.5, 0 and 1", 48000, {64}, {{640, 2.0}, {1280, 0.5}, {1920, 1.0}, {3840, 0.0}}});
    cases.push_back({"blocks of 7, changes at their starts", 48000, {7}, {{994, 1.0}, {2002, 0.0}}});
    checkBypassCases("LV2", cases, onLv2,
                     [&](const BypassCase& c, const std::vector<float>& in) {
                         return renderBypassLv2(d, bundle, c, in, true);
                     },
                     [&](const BypassCase& c, const std::vector<float>& in) {
                         return renderBypassLv2(d, bundle, c, in, false);
                     });
    const std::vector<float> in = checkSignal(20000);
    const BypassCase still{"", 48000, {1, 7, 64, 333, 1024, 3}, {}};
    check(sameBits(renderBypassLv2(d, bundle, still, in, false, 0.0f), in),
          "activated disabled: the output is the input to the bit");
    std::printf("LV2 bypass check of %s: %d passed, %d failed\n", bundle.c_str(), passed, failed);
    return failed ? 1 : 0;
}

int sweep(const std::string& bundle, const char* outPath)
{
    const LV2_Descriptor* d = descriptorOf(bundle);
    if (!d)
        return 1;
    const std::vector<float> in = checkSignal(256);
    return sweepModes(bundle, sweepRatesOffGrid(),
                      [&](double rate, const HostMode& mode) { return runAt(d, bundle, rate, mode, in); }, outPath);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "bypass") == 0)
        return bypass(argv[2]);
    std::fprintf(stderr, "usage: lv2_check sweep BUNDLE OUT.raw | lv2_check bypass BUNDLE\n");
    return 2;
}
