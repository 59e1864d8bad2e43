// Drives the LV2 plug-in the way a host does, through dlopen, on Linux on
// x86-64 and on aarch64 alike: the sweep of rates with the host in every
// floating-point mode that the other formats' checks make too. Writes the
// default mode's renders for comparison across platforms.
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

int sweep(const std::string& bundle, const char* outPath)
{
    const std::string binary = bundle + "/morvek.so";
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(symbolOf(binary, "lv2_descriptor"));
    const LV2_Descriptor* d = entry ? entry(0) : nullptr;
    if (!d) {
        std::printf("FAIL: cannot load %s or find its descriptor\n", binary.c_str());
        return 1;
    }
    const std::vector<float> in = checkSignal(256);
    return sweepModes(bundle, sweepRatesOffGrid(),
                      [&](double rate, const HostMode& mode) { return runAt(d, bundle, rate, mode, in); }, outPath);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], argv[3]);
    std::fprintf(stderr, "usage: lv2_check sweep BUNDLE OUT.raw\n");
    return 2;
}
