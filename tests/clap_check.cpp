// Drives the CLAP plug-in the way a host does, through the platform's own
// loader, on Linux and on Windows (under Wine) alike: the entry, the factory
// and the descriptor, the ports, refused rates, process before activation,
// zero frames, missing, extra and 64-bit buffers, the constant mask of
// silence on both channels, on one and on none, and
// renders bit-identical to the VST 2.x module's at 44.1, 48 and 96 kHz in
// any block sizes. Writes the 48 kHz render of the fixed signal for
// comparison across platforms.
//
//   clap_check PLUGIN.clap VST2MODULE OUT.raw
//   clap_check sweep PLUGIN.clap OUT.raw
//                     some 4,000 rates and the edge rates, a fresh instance
//                     each, with the host in every floating-point mode: the
//                     same answers and bits as in the default mode, and the
//                     host's state as it was after every call; the default
//                     mode's renders to OUT.raw
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_checks.h"
#include "plugin/clap/clap.h"
#include "plugin/identity.h"

namespace {

const clap_host kHost = {{1, 2, 10}, nullptr, "clap_check", "Tovelmark", "", "1",
                         [](const clap_host*, const char*) -> const void* { return nullptr; },
                         [](const clap_host*) {}, [](const clap_host*) {}, [](const clap_host*) {}};

// One block through the plug-in, from one buffer into another.
int32_t process(const clap_plugin* p, const clap_audio_buffer& in, clap_audio_buffer& out, uint32_t n)
{
    clap_process proc{};
    proc.steady_time = -1;
    proc.frames_count = n;
    proc.audio_inputs = &in;
    proc.audio_outputs = &out;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    return p->process(p, &proc);
}

// One stereo block; the output's constant mask comes back.
uint64_t process(const clap_plugin* p, float* inL, float* inR, float* outL, float* outR, uint32_t n)
{
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    clap_audio_buffer in{ins, nullptr, 2, 0, 0};
    clap_audio_buffer out{outs, nullptr, 2, 0, 3};  // flagged constant, as Carla hands them
    process(p, in, out, n);
    return out.constant_mask;
}

std::vector<float> renderClap(const clap_plugin* p, const std::vector<float>& in, const std::vector<int>& blocks)
{
    return renderInBlocks(in, blocks, false, [p](float* inL, float* inR, float* outL, float* outR, size_t n) {
        process(p, inL, inR, outL, outR, static_cast<uint32_t>(n));
    });
}

constexpr const char* kId = morvek::identity::kClapId;

// A fresh instance made, activated at the rate, fed a short signal in one
// block, deactivated and destroyed, every call with the host in the mode.
RateRun runAt(const clap_plugin_factory* factory, double rate, const HostMode& mode, const std::vector<float>& in)
{
    Stereo s = split(in), o = split(in);
    RateRun run;
    {
        InMode host(mode);
        const clap_plugin* p = host([&] { return factory->create_plugin(factory, &kHost, kId); });
        if (!p || !host([&] { return p->init(p); }))
            return run;
        run.accepted = host([&] { return p->activate(p, rate, 1, 8192); });
        if (run.accepted) {
            host([&] { return p->start_processing(p); });
            host([&] { return process(p, s.l.data(), s.r.data(), o.l.data(), o.r.data(), static_cast<uint32_t>(s.l.size())); });
            host([&] { p->stop_processing(p); });
        }
        host([&] { p->deactivate(p); });
        host([&] { p->destroy(p); });
        run.kept = host.kept();
    }
    if (run.accepted)
        run.out = interleave(o);
    return run;
}

int sweep(const std::string& path, const char* outPath)
{
    const auto* entry = static_cast<const clap_plugin_entry*>(symbolOf(path, "clap_entry"));
    const auto* factory = entry && entry->init(path.c_str())
                              ? static_cast<const clap_plugin_factory*>(entry->get_factory("clap.plugin-factory"))
                              : nullptr;
    if (!factory) {
        std::printf("FAIL: cannot load %s or get its factory\n", path.c_str());
        return 1;
    }
    const std::vector<float> in = checkSignal(256);
    const int status = sweepModes(path, sweepRatesOffGrid(),
                                  [&](double rate, const HostMode& mode) { return runAt(factory, rate, mode, in); },
                                  outPath);
    entry->deinit();
    return status;
}

int run(const std::string& path, const std::string& vst2, const char* outPath)
{
    const auto* entry = static_cast<const clap_plugin_entry*>(symbolOf(path, "clap_entry"));
    auto entry2 = reinterpret_cast<AEffect* (*)(audioMasterCallback)>(symbolOf(vst2, "VSTPluginMain"));
    if (!entry || !entry2) {
        std::printf("FAIL: cannot load %s or %s\n", path.c_str(), vst2.c_str());
        return 1;
    }
    check(entry->version.major == 1 && entry->init(path.c_str()), "the entry: version 1.x, init");
    check(entry->get_factory("clap.preset-discovery-factory/2") == nullptr, "no other factory");
    const auto* factory = static_cast<const clap_plugin_factory*>(entry->get_factory("clap.plugin-factory"));
    check(factory && factory->get_plugin_count(factory) == 1, "one plug-in");
    if (!factory)
        return 1;
    const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, 0);
    check(d && std::strcmp(d->id, kId) == 0 && std::strcmp(d->name, "Morvek") == 0 &&
              std::strcmp(d->vendor, "Tovelmark") == 0 && std::strcmp(d->version_text, morvek::identity::kVersion) == 0,
          "the descriptor's identity");
    std::string features;
    for (const char* const* f = d ? d->features : nullptr; f && *f; ++f)
        features += std::string(*f) + " ";
    check(features == "audio-effect stereo distortion ", "features: " + features);
    check(factory->get_plugin_descriptor(factory, 1) == nullptr, "no second descriptor");
    check(factory->create_plugin(factory, &kHost, "com.example.other") == nullptr, "an unknown id is refused");
    check(factory->create_plugin(factory, nullptr, kId) == nullptr, "no host, no instance");

    const clap_plugin* p = factory->create_plugin(factory, &kHost, kId);
    check(p && p->init(p), "created and initialised");
    if (!p)
        return 1;
    const auto* ports = static_cast<const clap_plugin_audio_ports*>(p->get_extension(p, "clap.audio-ports"));
    check(ports && ports->count(p, true) == 1 && ports->count(p, false) == 1, "one port each way");
    for (bool input : {true, false}) {
        clap_audio_port_info info{};
        check(ports && ports->get(p, 0, input, &info) && info.channel_count == 2 &&
                  info.flags == CLAP_AUDIO_PORT_IS_MAIN && std::strcmp(info.port_type, "stereo") == 0 &&
                  info.name[0] != '\0',
              input ? "the stereo main input" : "the stereo main output");
        check(ports && !ports->get(p, 1, input, &info), "no second port");
    }
    check(p->get_extension(p, "clap.latency") == nullptr && p->get_extension(p, "clap.state") == nullptr,
          "no other extension");

    // Before any activation, and after a refused one: silence, all written.
    std::vector<float> l(512, 0.5f), r(512, -0.5f), ol(512, 7.0f), orr(512, 7.0f);
    check(p->start_processing(p), "start processing");
    check(process(p, l.data(), r.data(), ol.data(), orr.data(), 512) == 3 && ol[511] == 0.0f && orr[0] == 0.0f,
          "process before activation writes silence, flagged constant");
    for (double rate : unusableRates<double>()) {
        check(!p->activate(p, rate, 1, 8192), "the rate " + std::to_string(rate) + " is refused");
        p->deactivate(p);
    }
    std::fill(ol.begin(), ol.end(), 7.0f);
    check(process(p, l.data(), r.data(), ol.data(), orr.data(), 512) == 3 && ol[0] == 0.0f,
          "process after a refused activation writes silence");

    check(p->activate(p, 48000, 1, 8192), "48 kHz accepted");
    clap_process empty{};
    check(p->process(p, &empty) == CLAP_PROCESS_CONTINUE, "zero frames");
    clap_process none{};
    none.frames_count = 64;
    check(p->process(p, &none) == CLAP_PROCESS_ERROR, "no buffers: an error, nothing touched");
    const std::vector<float> music = checkSignal(512);
    for (size_t i = 0; i < 512; ++i) {
        l[i] = music[2 * i];
        r[i] = music[2 * i + 1];
    }
    check(process(p, l.data(), r.data(), ol.data(), orr.data(), 512) == 0, "music clears the constant mask");
    // An active instance from silence given silence: both channels constant;
    // silence on one channel only: that channel alone.
    {
        const std::vector<float> zeros(512, 0.0f);
        std::vector<float> zl = zeros, zr = zeros;
        p->reset(p);
        check(process(p, zl.data(), zr.data(), ol.data(), orr.data(), 512) == 3 && ol == zeros && orr == zeros,
              "silence from rest: silence out, both channels flagged constant");
        check(process(p, zl.data(), r.data(), ol.data(), orr.data(), 512) == 1 && ol == zeros,
              "silence on the left only: the left channel alone flagged constant");
        p->reset(p);
        check(process(p, l.data(), zr.data(), ol.data(), orr.data(), 512) == 2 && orr == zeros,
              "silence on the right only: the right channel alone flagged constant");
    }

    // A third output channel gets silence, flagged constant, beside the
    // chain's two.
    {
        std::vector<float> third(512, 7.0f);
        float* ins[2] = {l.data(), r.data()};
        float* outs[3] = {ol.data(), orr.data(), third.data()};
        clap_audio_buffer in{ins, nullptr, 2, 0, 0}, out{outs, nullptr, 3, 0, 0};
        check(process(p, in, out, 512) == CLAP_PROCESS_CONTINUE && out.constant_mask == 4 &&
                  std::count(third.begin(), third.end(), 0.0f) == 512,
              "a third output channel: silence, flagged constant");
    }
    // Buffers of 64-bit samples alone, which the ports do not offer: silence
    // in them, flagged, and an error.
    {
        std::vector<double> dl(512, 7.0), dr(512, 7.0);
        double* ins[2] = {dl.data(), dr.data()};
        double* outs[2] = {dl.data(), dr.data()};
        clap_audio_buffer in{nullptr, ins, 2, 0, 0}, out{nullptr, outs, 2, 0, 0};
        check(process(p, in, out, 512) == CLAP_PROCESS_ERROR && out.constant_mask == 3 &&
                  std::count(dl.begin(), dl.end(), 0.0) == 512 && std::count(dr.begin(), dr.end(), 0.0) == 512,
              "64-bit buffers alone: silence in them, flagged constant, and an error");
    }
    p->deactivate(p);

    // Renders equal the VST 2.x module's from an activation, at every rate
    // and in any blocks; reset brings the fresh state back too.
    const std::vector<float> in = checkSignal(20000);
    for (double rate : kRenderRates) {
        const std::vector<float> want = renderVst2(entry2, static_cast<float>(rate), in);
        for (const std::vector<int>& blocks : kBlockPatterns) {
            check(p->activate(p, rate, 1, 8192), "activated at " + std::to_string(rate));
            check(sameBits(renderClap(p, in, blocks), want),
                  "bit-identical to the VST 2.x module at " + std::to_string(rate) + " Hz, blocks from " +
                      std::to_string(blocks[0]));
            p->reset(p);
            check(sameBits(renderClap(p, in, blocks), want), "the same after reset");
            p->deactivate(p);
        }
    }

    check(p->activate(p, 48000, 1, 8192), "48 kHz again");
    const std::vector<float> out = renderClap(p, checkSignal(48000), {512});
    check(sameBits(out, renderVst2(entry2, 48000.0f, checkSignal(48000))), "the 48 kHz render equals VST 2.x's");
    p->stop_processing(p);
    p->deactivate(p);
    p->destroy(p);
    entry->deinit();
    writeRaw(outPath, out, "render written");
    std::printf("CLAP check of %s: %d passed, %d failed\n", path.c_str(), passed, failed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], argv[3]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: clap_check PLUGIN.clap VST2MODULE OUT.raw | clap_check sweep PLUGIN.clap OUT.raw\n");
        return 2;
    }
    return run(argv[1], argv[2], argv[3]);
}
