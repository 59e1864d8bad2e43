// Drives the CLAP plug-in the way a host does, through the platform's own
// loader, on Linux and on Windows (under Wine) alike: the entry, the factory
// and the descriptor, the ports, refused rates, process before activation,
// zero frames, missing, extra and 64-bit buffers, the constant mask of
// silence on both channels, on one and on none,
// renders bit-identical to the VST 2.x module's at 44.1, 48 and 96 kHz in
// any block sizes, and the bypass: its parameter, its events and flushes
// against a model of the crossfade, and its state. Writes the 48 kHz render
// of the fixed signal for comparison across platforms.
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
#include "plugin/state_record.h"

namespace {

const clap_host kHost = {{1, 2, 10}, nullptr, "clap_check", "Tovelmark", "", "1",
                         [](const clap_host*, const char*) -> const void* { return nullptr; },
                         [](const clap_host*) {}, [](const clap_host*) {}, [](const clap_host*) {}};

// A list of input events as a host hands them: the bypass's values, each
// after a note event and a value for a parameter the plug-in does not have
// (which it must leave alone).
struct Events {
    struct Held {
        clap_event_header note;
        clap_event_param_value other, value;
    };
    std::vector<Held> held;
    clap_input_events list{this, size, get};

    explicit Events(const std::vector<BypassChange>& changes = {})
    {
        for (const BypassChange& c : changes) {
            const uint32_t t = static_cast<uint32_t>(c.frame);
            Held h{};
            h.note = {16, t, 0, 0, 0};
            h.other = {{sizeof(clap_event_param_value), t, 0, CLAP_EVENT_PARAM_VALUE, 0}, 7, nullptr, -1, -1, -1, -1, 1.0};
            h.value = {{sizeof(clap_event_param_value), t, 0, CLAP_EVENT_PARAM_VALUE, 0}, 0, nullptr, -1, -1, -1, -1,
                       c.value};
            held.push_back(h);
        }
    }
    static uint32_t size(const clap_input_events* l) { return 3 * static_cast<uint32_t>(self(l)->held.size()); }
    static const clap_event_header* get(const clap_input_events* l, uint32_t i)
    {
        if (i >= size(l))
            return nullptr;
        const Held& h = self(l)->held[i / 3];
        return i % 3 == 0 ? &h.note : i % 3 == 1 ? &h.other.header : &h.value.header;
    }
    static Events* self(const clap_input_events* l) { return static_cast<Events*>(l->ctx); }
};

// An output list that counts what the plug-in pushes (it should push
// nothing).
int pushed = 0;
const clap_output_events kOut = {nullptr, [](const clap_output_events*, const clap_event_header*) {
                                     ++pushed;
                                     return true;
                                 }};

// One block through the plug-in, from one buffer into another.
int32_t process(const clap_plugin* p, const clap_audio_buffer& in, clap_audio_buffer& out, uint32_t n,
                const clap_input_events* events = nullptr)
{
    clap_process proc{};
    proc.steady_time = -1;
    proc.frames_count = n;
    proc.audio_inputs = &in;
    proc.audio_outputs = &out;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    proc.in_events = events;
    proc.out_events = &kOut;
    return p->process(p, &proc);
}

// One stereo block, with the events given; the output's constant mask
// comes back.
uint64_t process(const clap_plugin* p, float* inL, float* inR, float* outL, float* outR, uint32_t n,
                 const clap_input_events* events = nullptr)
{
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    clap_audio_buffer in{ins, nullptr, 2, 0, 0};
    clap_audio_buffer out{outs, nullptr, 2, 0, 3};  // flagged constant, as Carla hands them
    process(p, in, out, n, events);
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

// ---- the bypass ------------------------------------------------------------------

// A stepped value's step is its integer part: on from 1.
bool onClap(double v)
{
    return v >= 1.0;
}

// Streams over bytes in memory that move one byte per call.
struct Bytes {
    std::vector<unsigned char> bytes;
    size_t at = 0;
    clap_ostream out{this, [](const clap_ostream* s, const void* b, uint64_t n) -> int64_t {
                         if (n == 0)
                             return 0;
                         static_cast<Bytes*>(s->ctx)->bytes.push_back(*static_cast<const unsigned char*>(b));
                         return 1;
                     }};
    clap_istream in{this, [](const clap_istream* s, void* b, uint64_t n) -> int64_t {
                        Bytes* self = static_cast<Bytes*>(s->ctx);
                        if (n == 0 || self->at == self->bytes.size())
                            return 0;
                        *static_cast<unsigned char*>(b) = self->bytes[self->at++];
                        return 1;
                    }};
};

const clap_plugin* makePlugin(const clap_plugin_factory* factory)
{
    const clap_plugin* p = factory->create_plugin(factory, &kHost, kId);
    if (p)
        p->init(p);
    return p;
}

// A fresh instance activated at the case's rate and processing, given the
// input in the case's blocks, with the case's changes (events at their
// times, and flushes between blocks) or none.
std::vector<float> renderBypassClap(const clap_plugin_factory* factory, const BypassCase& c,
                                    const std::vector<float>& in, bool changes)
{
    const clap_plugin* p = makePlugin(factory);
    const auto* params = static_cast<const clap_plugin_params*>(p->get_extension(p, "clap.params"));
    p->activate(p, c.rate, 1, 8192);
    p->start_processing(p);
    size_t pos = 0;
    const std::vector<float> out =
        renderInBlocks(in, c.blocks, false, [&](float* inL, float* inR, float* outL, float* outR, size_t n) {
            if (changes) {
                const std::vector<BypassChange> flushed = changesIn(c, pos, n, true);
                if (!flushed.empty()) {
                    Events e(flushed);
                    params->flush(p, &e.list, &kOut);
                }
            }
            Events e(changes ? changesIn(c, pos, n, false) : std::vector<BypassChange>{});
            process(p, inL, inR, outL, outR, static_cast<uint32_t>(n), &e.list);
            pos += n;
        });
    p->stop_processing(p);
    p->deactivate(p);
    p->destroy(p);
    return out;
}

// The bypass: the parameter, the table of changes against the model, an
// instance fully bypassed, and the state.
void checkBypass(const clap_plugin_factory* factory)
{
    const clap_plugin* p = makePlugin(factory);
    const auto* params = static_cast<const clap_plugin_params*>(p->get_extension(p, "clap.params"));
    const auto* st = static_cast<const clap_plugin_state*>(p->get_extension(p, "clap.state"));
    check(params && st, "the params and state extensions");
    if (!params || !st)
        return;
    clap_param_info info{};
    check(params->count(p) == 1 && params->get_info(p, 0, &info) && info.id == 0 && info.flags == 0x31 &&
              std::strcmp(info.name, "Bypass") == 0 && info.module[0] == '\0' && info.min_value == 0.0 &&
              info.max_value == 1.0 && info.default_value == 0.0 && !params->get_info(p, 1, &info),
          "one parameter, the bypass: stepped, bypass, automatable, 0 to 1, default 0");
    double v = -1;
    check(params->get_value(p, 0, &v) && v == 0.0 && !params->get_value(p, 4, &v), "its value: 0");
    char text[8];
    check(params->value_to_text(p, 0, 1.0, text, sizeof text) && std::strcmp(text, "On") == 0 &&
              params->value_to_text(p, 0, 0.9, text, sizeof text) && std::strcmp(text, "Off") == 0 &&
              params->value_to_text(p, 0, 0.0, text, 2) && std::strcmp(text, "O") == 0,
          "its text: On from 1, Off below (0.9 too), cut to the buffer");
    check(params->text_to_value(p, 0, "On", &v) && v == 1.0 && params->text_to_value(p, 0, "0", &v) && v == 0.0 &&
              !params->text_to_value(p, 0, "maybe", &v),
          "its value from a text");
    p->destroy(p);

    pushed = 0;
    checkBypassCases("CLAP", bypassCases(), onClap,
                     [&](const BypassCase& k, const std::vector<float>& in) {
                         return renderBypassClap(factory, k, in, true);
                     },
                     [&](const BypassCase& k, const std::vector<float>& in) {
                         return renderBypassClap(factory, k, in, false);
                     });
    check(pushed == 0, "no output events");

    // An event's change saved, a byte per write; a flush's too, while
    // inactive.
    p = makePlugin(factory);
    p->activate(p, 48000, 1, 8192);
    p->start_processing(p);
    std::vector<float> l(512), r(512), ol(512), orr(512);
    Events on({{100, 1.0}});
    process(p, l.data(), r.data(), ol.data(), orr.data(), 512, &on.list);
    Bytes saved;
    check(st->save(p, &saved.out) && saved.bytes == stateRecord(2, 1) && params->get_value(p, 0, &v) && v == 1.0,
          "an event's change saved: a version 2 record, bypassed");
    p->stop_processing(p);
    p->deactivate(p);
    Events off({{0, 0.0}});
    params->flush(p, &off.list, &kOut);
    Bytes flushed;
    check(st->save(p, &flushed.out) && flushed.bytes == stateRecord(2, 0), "a flush's change while inactive saved");

    // A bypassed state loaded before activation: the output the input to
    // the bit from the first frame, the constant mask exact.
    Bytes load;
    load.bytes = stateRecord(2, 1);
    check(st->load(p, &load.in) && load.at == 12 && params->get_value(p, 0, &v) && v == 1.0,
          "a bypassed state loaded, its value shown");
    check(p->activate(p, 48000, 1, 8192), "activated after the load");
    const std::vector<float> in = checkSignal(20000);
    check(sameBits(renderClap(p, in, {1, 7, 64, 333, 1024, 3}), in), "fully bypassed: the output is the input to the bit");
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    check(process(p, l.data(), r.data(), ol.data(), orr.data(), 512) == 3, "bypassed silence: both channels constant");
    r[9] = 0.5f;
    check(process(p, l.data(), r.data(), ol.data(), orr.data(), 512) == 1 && orr[9] == 0.5f,
          "bypassed, the right channel not constant, the left one flagged");

    // Version 1 records load as not bypassed; damaged ones are refused,
    // the value kept.
    Bytes v1;
    v1.bytes = stateRecord(1, 0);
    check(st->load(p, &v1.in) && v1.at == 8 && params->get_value(p, 0, &v) && v == 0.0, "a version 1 record: not bypassed");
    std::vector<unsigned char> cut = stateRecord(2, 1), three = stateRecord(3, 1), two = stateRecord(2, 2), foreign = stateRecord(2, 1);
    cut.resize(10);
    foreign[0] = 'X';
    for (const auto& bad : {cut, three, two, foreign}) {
        Bytes b;
        b.bytes = bad;
        check(!st->load(p, &b.in) && params->get_value(p, 0, &v) && v == 0.0,
              "a damaged record refused, " + std::to_string(bad.size()) + " bytes, the value kept");
    }
    Bytes empty;
    check(st->load(p, &empty.in) && params->get_value(p, 0, &v) && v == 0.0, "an empty state: fresh");
    p->deactivate(p);
    p->destroy(p);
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
    check(p->get_extension(p, "clap.latency") == nullptr && p->get_extension(p, "clap.params") != nullptr &&
              p->get_extension(p, "clap.state") != nullptr,
          "the params and state extensions, and no other");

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
    checkBypass(factory);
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
