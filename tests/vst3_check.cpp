// Drives the VST 3 bundle the way a host does, through the platform's own
// loader, on Linux and on Windows (under Wine) alike: the factory and its
// classes, the requests and their refusals (arrangements, sample sizes,
// rates, state), flushes, missing buffers and buses, silence flags, the
// tail at any rate, renders bit-identical to the VST 2.x module's at 44.1,
// 48 and 96 kHz in any block sizes, in place or not, and the bypass: its
// parameter in the controller, its changes against a model of the
// crossfade, and its state. Writes the 48 kHz render of the fixed signal
// for comparison across platforms.
//
//   vst3_check BUNDLE VST2MODULE OUT.raw
//   vst3_check sweep BUNDLE OUT.raw
//                     some 4,000 rates and the edge rates, a fresh processor
//                     each, with the host in every floating-point mode: the
//                     same answers, tails and bits as in the default mode,
//                     and the host's state as it was after every call; the
//                     default mode's renders and tails to OUT.raw
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/chain.h"
#include "host_checks.h"
#include "plugin/identity.h"
#include "plugin/state_record.h"
#include "plugin/vst3/vst3.h"

using namespace vst3;

namespace {

// A stream in memory, as hosts hand to get/setState, moving at most `most`
// bytes per call (as a stream over a pipe or a socket may).
class MemoryStream final : public IBStream {
public:
    std::vector<unsigned char> bytes;
    size_t at = 0;
    int32_t most = INT32_MAX;

    tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    tresult read(void* buffer, int32_t n, int32_t* got) override
    {
        const size_t k = std::min({static_cast<size_t>(n < 0 ? 0 : n), bytes.size() - at, static_cast<size_t>(most)});
        if (k > 0)
            std::memcpy(buffer, bytes.data() + at, k);
        at += k;
        if (got)
            *got = static_cast<int32_t>(k);
        return kResultOk;
    }
    tresult write(void* buffer, int32_t n, int32_t* written) override
    {
        const auto* b = static_cast<const unsigned char*>(buffer);
        const int32_t k = std::min(n, most);
        bytes.insert(bytes.end(), b, b + k);
        if (written)
            *written = k;
        return kResultOk;
    }
    tresult seek(int64_t pos, int32_t, int64_t* result) override
    {
        at = static_cast<size_t>(pos);
        if (result)
            *result = pos;
        return kResultOk;
    }
    tresult tell(int64_t* pos) override
    {
        *pos = static_cast<int64_t>(at);
        return kResultOk;
    }
};

// One parameter's changes within a block, as a host hands them: points of
// (offset, value), and how many of them were read.
class Queue final : public IParamValueQueue {
public:
    ParamID id = 0;
    std::vector<std::pair<int32_t, double>> points;
    int32_t read = 0;

    tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    ParamID getParameterId() override { return id; }
    int32_t getPointCount() override { return static_cast<int32_t>(points.size()); }
    tresult getPoint(int32_t index, int32_t& offset, ParamValue& value) override
    {
        if (index < 0 || index >= getPointCount())
            return kResultFalse;
        offset = points[static_cast<size_t>(index)].first;
        value = points[static_cast<size_t>(index)].second;
        ++read;
        return kResultOk;
    }
    tresult addPoint(int32_t, ParamValue, int32_t& index) override
    {
        index = -1;
        return kResultFalse;
    }
};

// A block's changes: the bypass's queue, after one for a parameter the
// plug-in does not have (which it must leave alone).
class Changes final : public IParameterChanges {
public:
    Queue other, bypass;

    explicit Changes(const std::vector<BypassChange>& changes)
    {
        other.id = 7;
        other.points = {{0, 1.0}, {1, 1.0}};
        for (const BypassChange& c : changes)
            bypass.points.push_back({static_cast<int32_t>(c.frame), c.value});
    }
    tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getParameterCount() override { return 2; }
    IParamValueQueue* getParameterData(int32_t index) override
    {
        return index == 0 ? static_cast<IParamValueQueue*>(&other) : index == 1 ? &bypass : nullptr;
    }
    IParamValueQueue* addParameterData(const ParamID&, int32_t& index) override
    {
        index = -1;
        return nullptr;
    }
};

// A processor, made, initialised and released as a host does; with a host
// mode, every call goes through it.
struct Vst3 {
    IComponent* component = nullptr;
    IAudioProcessor* processor = nullptr;
    InMode* host;

    template <class Call>
    auto call(Call&& c)
    {
        if (host)
            return (*host)(c);
        return c();
    }

    explicit Vst3(IPluginFactory* f, InMode* mode = nullptr) : host(mode)
    {
        const Tuid cid = tuid(morvek::identity::kVst3ProcessorId[0], morvek::identity::kVst3ProcessorId[1],
                              morvek::identity::kVst3ProcessorId[2], morvek::identity::kVst3ProcessorId[3]);
        void* obj = nullptr;
        call([&] {
            return f->createInstance(reinterpret_cast<FIDString>(cid.bytes),
                                     reinterpret_cast<FIDString>(kComponentIid.bytes), &obj);
        });
        component = static_cast<IComponent*>(obj);
        if (!component)
            return;
        call([&] { return component->initialize(nullptr); });
        call([&] { return component->queryInterface(kAudioProcessorIid.bytes, &obj); });
        processor = static_cast<IAudioProcessor*>(obj);
    }
    ~Vst3()
    {
        if (processor)
            call([&] { return processor->release(); });
        if (component) {
            call([&] { return component->terminate(); });
            call([&] { return component->release(); });
        }
    }

    tresult setup(double rate, int32_t size = kSample32)
    {
        ProcessSetup s{0, size, 8192, rate};
        return call([&] { return processor->setupProcessing(s); });
    }

    // One block, with the input bus given inChannels channels and the
    // changes given; the output bus's silence flags come back.
    uint64_t process(float* inL, float* inR, float* outL, float* outR, int32_t n, int32_t inChannels = 2,
                     IParameterChanges* changes = nullptr)
    {
        float* ins[2] = {inL, inR};
        float* outs[2] = {outL, outR};
        AudioBusBuffers in{}, out{};
        in.numChannels = inChannels;
        out.numChannels = 2;
        in.channelBuffers32 = ins;
        out.channelBuffers32 = outs;
        out.silenceFlags = 0x5A;
        ProcessData d{};
        d.numSamples = n;
        d.numInputs = d.numOutputs = 1;
        d.inputs = &in;
        d.outputs = &out;
        d.inputParameterChanges = changes;
        call([&] { return processor->process(d); });
        return out.silenceFlags;
    }

    // A flush: no samples and no buses, only the changes.
    tresult flush(IParameterChanges* changes)
    {
        ProcessData d{};
        d.inputParameterChanges = changes;
        return call([&] { return processor->process(d); });
    }
};

// Interleaved stereo through the VST 3 processor in the given block sizes
// (cycled), in place or not.
std::vector<float> render3(Vst3& p, const std::vector<float>& in, const std::vector<int>& blocks, bool inPlace)
{
    return renderInBlocks(in, blocks, inPlace, [&p](float* inL, float* inR, float* outL, float* outR, size_t n) {
        p.process(inL, inR, outL, outR, static_cast<int32_t>(n));
    });
}

// The binary in a bundle for this platform, its entry called as hosts call
// it; the factory, or null.
IPluginFactory* openBundle(const std::string& bundle)
{
#ifdef _WIN32
    const std::string binary = bundle + "/Contents/x86_64-win/Morvek.vst3";
    auto init = reinterpret_cast<bool (*)()>(symbolOf(binary, "InitDll"));
    check(init && init(), "InitDll answers true");
#elif defined(MORVEK_MACHO_LOADER)
    const std::string binary = bundle;  // the loader finds the bundle's executable
    auto init = reinterpret_cast<bool (*)(void*)>(symbolOf(binary, "bundleEntry"));
    check(init && init(nullptr), "bundleEntry answers true");
#else
#if defined(__aarch64__)
    const std::string binary = bundle + "/Contents/aarch64-linux/Morvek.so";
#else
    const std::string binary = bundle + "/Contents/x86_64-linux/Morvek.so";
#endif
    auto init = reinterpret_cast<bool (*)(void*)>(symbolOf(binary, "ModuleEntry"));
    check(init && init(nullptr), "ModuleEntry answers true");
#endif
    auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(symbolOf(binary, "GetPluginFactory"));
    if (!getFactory)
        std::printf("FAIL: cannot load %s\n", binary.c_str());
    return getFactory ? getFactory() : nullptr;
}

// A fresh processor made, given the rate, started, fed a short signal in
// one block, stopped and released, every call with the host in the mode.
// The tail, as a float's bits, follows the render.
RateRun runAt(IPluginFactory* f, double rate, const HostMode& mode, const std::vector<float>& in)
{
    Stereo s = split(in), o = split(in);
    RateRun run;
    uint32_t tail = 0;
    {
        InMode host(mode);
        {
            Vst3 p(f, &host);
            run.accepted = p.processor && p.setup(rate) == kResultOk;
            if (run.accepted) {
                tail = host([&] { return p.processor->getTailSamples(); });
                host([&] { return p.component->setActive(1); });
                host([&] { return p.processor->setProcessing(1); });
                p.process(s.l.data(), s.r.data(), o.l.data(), o.r.data(), static_cast<int32_t>(s.l.size()));
                host([&] { return p.processor->setProcessing(0); });
                host([&] { return p.component->setActive(0); });
            }
        }  // released with the host in the mode too
        run.kept = host.kept();
    }
    if (run.accepted) {
        run.out = interleave(o);
        float bits;
        std::memcpy(&bits, &tail, sizeof bits);
        run.out.push_back(bits);
    }
    return run;
}

int sweep(const std::string& bundle, const char* outPath)
{
    IPluginFactory* f = openBundle(bundle);
    if (!f)
        return 1;
    const std::vector<float> in = checkSignal(256);
    const int status = sweepModes(bundle, sweepRatesOffGrid(),
                                  [&](double rate, const HostMode& mode) { return runAt(f, rate, mode, in); }, outPath);
    f->release();
    return status;
}

// ---- the bypass ------------------------------------------------------------------

// The normalised value from which the bypass is on.
bool on3(double v)
{
    return v >= 0.5;
}

// A fresh processor at the case's rate, active and processing, given the
// input in the case's blocks, with the case's changes (offsets and
// flushes) or none.
std::vector<float> renderBypass3(IPluginFactory* f, const BypassCase& c, const std::vector<float>& in, bool changes,
                                 bool inPlace)
{
    Vst3 p(f);
    p.setup(c.rate);
    p.component->setActive(1);
    p.processor->setProcessing(1);
    size_t pos = 0;
    bool read = true;
    const std::vector<float> out =
        renderInBlocks(in, c.blocks, inPlace, [&](float* inL, float* inR, float* outL, float* outR, size_t n) {
            if (changes) {
                const std::vector<BypassChange> flushed = changesIn(c, pos, n, true);
                if (!flushed.empty()) {
                    Changes ch(flushed);
                    read = read && p.flush(&ch) == kResultOk && ch.bypass.read == ch.bypass.getPointCount();
                }
            }
            Changes ch(changes ? changesIn(c, pos, n, false) : std::vector<BypassChange>{});
            p.process(inL, inR, outL, outR, static_cast<int32_t>(n), 2, &ch);
            read = read && ch.bypass.read == ch.bypass.getPointCount();
            pos += n;
        });
    check(read, std::string("every point read: ") + c.name);
    p.processor->setProcessing(0);
    p.component->setActive(0);
    return out;
}

// The controller, made and initialised as a host does (released by the
// caller).
IEditController* makeController(IPluginFactory* f)
{
    const Tuid cid = tuid(morvek::identity::kVst3ControllerId[0], morvek::identity::kVst3ControllerId[1],
                          morvek::identity::kVst3ControllerId[2], morvek::identity::kVst3ControllerId[3]);
    void* obj = nullptr;
    f->createInstance(reinterpret_cast<FIDString>(cid.bytes), reinterpret_cast<FIDString>(kEditControllerIid.bytes),
                      &obj);
    auto* c = static_cast<IEditController*>(obj);
    if (c)
        c->initialize(nullptr);
    return c;
}

std::string text8(const char16* t)
{
    std::string s;
    for (; *t; ++t)
        s += static_cast<char>(*t);
    return s;
}

MemoryStream streamOf(const std::vector<unsigned char>& bytes)
{
    MemoryStream m;
    m.bytes = bytes;
    return m;
}

// The bypass: the controller's parameter, the table of changes against the
// model, a processor fully bypassed, and the state between the processor
// and the controller.
void checkBypass(IPluginFactory* f)
{
    IEditController* c = makeController(f);
    check(c != nullptr, "the controller");
    if (!c)
        return;
    ParameterInfo info{};
    check(c->getParameterCount() == 1 && c->getParameterInfo(0, info) == kResultOk && info.id == 0 &&
              text8(info.title) == "Bypass" && info.stepCount == 1 && info.defaultNormalizedValue == 0.0 &&
              info.unitId == 0 && info.flags == 0x10001,
          "one parameter, the bypass: a toggle, can automate, is bypass, default off");
    check(c->getParameterInfo(1, info) == kInvalidArgument, "no second parameter");
    char16 text[128] = {};
    check(c->getParamStringByValue(0, 1.0, text) == kResultOk && text8(text) == "On" &&
              c->getParamStringByValue(0, 0.5, text) == kResultOk && text8(text) == "On" &&
              c->getParamStringByValue(0, 0.4999, text) == kResultOk && text8(text) == "Off" &&
              c->getParamStringByValue(3, 1.0, text) != kResultOk,
          "the value shown: On from 0.5, Off below");
    ParamValue v = -1;
    char16 on[] = u"On", off[] = u"Off", other[] = u"maybe";
    check(c->getParamValueByString(0, on, v) == kResultOk && v == 1.0 &&
              c->getParamValueByString(0, off, v) == kResultOk && v == 0.0 &&
              c->getParamValueByString(0, other, v) == kResultFalse,
          "the value read from its text");
    check(c->normalizedParamToPlain(0, 0.7) == 1.0 && c->normalizedParamToPlain(0, 0.2) == 0.0 &&
              c->plainParamToNormalized(0, 1.0) == 1.0,
          "plain values 0 and 1");
    bool readBack = true;
    for (const double set : {0.25, 1.0, 0.0, 3.0, -1.0})
        readBack = readBack && c->setParamNormalized(0, set) == kResultOk &&
                   c->getParamNormalized(0) == (set > 1 ? 1.0 : set < 0 ? 0.0 : set);
    check(readBack && c->setParamNormalized(9, 1.0) != kResultOk, "a value set reads back, kept within [0, 1]");

    for (const bool inPlace : {false, true})
        checkBypassCases(inPlace ? "VST 3 (in place)" : "VST 3", bypassCases(), on3,
                         [&](const BypassCase& k, const std::vector<float>& in) {
                             return renderBypass3(f, k, in, true, inPlace);
                         },
                         [&](const BypassCase& k, const std::vector<float>& in) {
                             return renderBypass3(f, k, in, false, inPlace);
                         });

    // A flush's change reaches the state, which the controller follows.
    MemoryStream saved;
    {
        Vst3 p(f);
        p.setup(48000);
        p.component->setActive(1);
        p.processor->setProcessing(1);
        Changes ch({{0, 1.0}});
        check(p.flush(&ch) == kResultOk && p.component->getState(&saved) == kResultOk &&
                  saved.bytes == stateRecord(2, 1),
              "a flush's change saved: a version 2 record, bypassed");
        p.processor->setProcessing(0);
        p.component->setActive(0);
    }
    c->setParamNormalized(0, 0.0);
    saved.at = 0;
    check(c->setComponentState(&saved) == kResultOk && c->getParamNormalized(0) == 1.0,
          "the controller follows the component's state: bypassed");

    // A state loaded before activation: bypassed from the first frame, the
    // output the input to the bit, flagged silent with silence in.
    {
        Vst3 p(f);
        MemoryStream load = streamOf(stateRecord(2, 1));
        load.most = 1;
        check(p.setup(48000) == kResultOk && p.component->setState(&load) == kResultOk &&
                  p.component->setActive(1) == kResultOk,
              "a bypassed state loaded before activation");
        const std::vector<float> in = checkSignal(20000);
        check(sameBits(render3(p, in, {1, 7, 64, 333, 1024, 3}, false), in) && sameBits(render3(p, in, {512}, true), in),
              "fully bypassed: the output is the input to the bit, in place or not");
        std::vector<float> zl(512), zr(512), ol(512, 1.0f), orr(512, 1.0f);
        check(p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512) == 3, "bypassed silence flagged silent");
        zl[5] = 0.25f;
        check(p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512) == 2 && ol[5] == 0.25f,
              "bypassed, the left channel not silent, the right one flagged");
        MemoryStream now;
        check(p.component->getState(&now) == kResultOk && now.bytes == stateRecord(2, 1), "its state saved bypassed");

        // Version 1 records load as not bypassed, in both objects; damaged
        // ones are refused by both, which keep their value.
        MemoryStream v1 = streamOf(stateRecord(1, 0));
        MemoryStream v1c = streamOf(stateRecord(1, 0));
        c->setParamNormalized(0, 1.0);
        MemoryStream after;
        check(p.component->setState(&v1) == kResultOk && v1.at == 8 && c->setComponentState(&v1c) == kResultOk &&
                  c->getParamNormalized(0) == 0.0 && p.component->getState(&after) == kResultOk &&
                  after.bytes == stateRecord(2, 0),
              "a version 1 record: not bypassed");
        std::vector<unsigned char> cut = stateRecord(2, 1), three = stateRecord(3, 1), two = stateRecord(2, 2);
        cut.resize(10);
        for (const auto& bad : {cut, three, two}) {
            MemoryStream sp = streamOf(bad), sc = streamOf(bad), kept;
            check(p.component->setState(&sp) == kResultFalse && c->setComponentState(&sc) == kResultFalse &&
                      c->getParamNormalized(0) == 0.0 && p.component->getState(&kept) == kResultOk &&
                      kept.bytes == stateRecord(2, 0),
                  "a damaged record refused by both, " + std::to_string(bad.size()) + " bytes, version " +
                      std::to_string(bad[4]) + ", value kept");
        }
        MemoryStream empty;
        check(c->setComponentState(&empty) == kResultOk && c->getParamNormalized(0) == 0.0, "an empty state: fresh");
    }

    // A state loaded while processing: the fade starts at the next block.
    {
        Vst3 p(f);
        p.setup(48000);
        p.component->setActive(1);
        p.processor->setProcessing(1);
        const std::vector<float> in = checkSignal(4096);
        size_t pos = 0;
        const std::vector<float> got = renderInBlocks(in, {512}, false, [&](float* a, float* b, float* x, float* y, size_t n) {
            if (pos == 1024) {
                MemoryStream load = streamOf(stateRecord(2, 1));
                p.component->setState(&load);
            }
            p.process(a, b, x, y, static_cast<int32_t>(n));
            pos += n;
        });
        Vst3 plain(f);
        plain.setup(48000);
        plain.component->setActive(1);
        const std::vector<float> wet = render3(plain, in, {512}, false);
        check(sameBits(got, bypassModel(in, wet, 480, {{1024, 1.0}}, on3)),
              "a state loaded while processing fades from the next block");
    }
    c->terminate();
    c->release();
}

// The same through a fresh VST 2.x instance, opened and given the rate.
int run(const std::string& bundle, const std::string& vst2, const char* outPath)
{
    IPluginFactory* f = openBundle(bundle);
    auto entry2 = reinterpret_cast<AEffect* (*)(audioMasterCallback)>(symbolOf(vst2, "VSTPluginMain"));
    if (!f || !entry2) {
        std::printf("FAIL: cannot load %s or %s\n", bundle.c_str(), vst2.c_str());
        return 1;
    }
    PFactoryInfo fi{};
    check(f->getFactoryInfo(&fi) == kResultOk && std::strcmp(fi.vendor, "Tovelmark") == 0 && fi.flags == 16,
          "factory info");
    void* obj = nullptr;
    check(f->queryInterface(kPluginFactory2Iid.bytes, &obj) == kResultOk && obj, "the factory is a factory 2");
    auto* f2 = static_cast<IPluginFactory2*>(obj);
    PClassInfo2 ci{};
    check(f->countClasses() == 2 && f2->getClassInfo2(0, &ci) == kResultOk && std::strcmp(ci.name, "Morvek") == 0 &&
              std::strcmp(ci.category, "Audio Module Class") == 0 &&
              std::strcmp(ci.subCategories, "Fx|Distortion") == 0 && std::strcmp(ci.version, morvek::identity::kVersion) == 0,
          "the processor class");
    check(f2->getClassInfo2(2, &ci) == kInvalidArgument, "no third class");
    f2->release();
    const unsigned char unknown[16] = {1, 2, 3};
    obj = reinterpret_cast<void*>(1);
    check(f->createInstance(reinterpret_cast<FIDString>(unknown), reinterpret_cast<FIDString>(kComponentIid.bytes),
                            &obj) != kResultOk && obj == nullptr,
          "an unknown class is refused");

    {
        Vst3 p(f);
        check(p.component && p.processor, "the processor is a component and an audio processor");
        if (!p.processor)
            return 1;
        SpeakerArrangement mono = 0x80000, stereo = kStereo;
        check(p.processor->setBusArrangements(&mono, 1, &mono, 1) == kResultFalse, "mono is refused");
        check(p.processor->setBusArrangements(&stereo, 1, &stereo, 1) == kResultTrue, "stereo is accepted");
        check(p.processor->canProcessSampleSize(kSample32) == kResultOk &&
                  p.processor->canProcessSampleSize(kSample64) == kResultFalse,
              "32-bit samples only");
        for (double rate : unusableRates<double>())
            check(p.setup(rate) == kResultFalse, "the rate " + std::to_string(rate) + " is refused");
        check(p.setup(48000, kSample64) == kResultFalse, "64-bit processing is refused");
        check(p.setup(48000) == kResultOk && p.processor->getLatencySamples() == 0, "48 kHz, no latency");
        check(p.component->setActive(1) == kResultOk, "activation");

        // Flushes and missing buffers do nothing and succeed.
        ProcessData d{};
        check(p.processor->process(d) == kResultOk, "a flush with no buses");
        AudioBusBuffers none{};
        d.numSamples = 64;
        d.numInputs = d.numOutputs = 1;
        d.inputs = d.outputs = &none;
        check(p.processor->process(d) == kResultOk, "buses with no channels");
        d.inputs = d.outputs = nullptr;
        check(p.processor->process(d) == kResultOk, "null bus arrays");

        // Silence in from rest is silence out, flagged; music is not.
        std::vector<float> zl(512), zr(512), ol(512), orr(512);
        check(p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512) == 3, "silence flagged silent");
        std::vector<float> music = checkSignal(512);
        for (int i = 0; i < 512; ++i) {
            zl[static_cast<size_t>(i)] = music[2 * static_cast<size_t>(i)];
            zr[static_cast<size_t>(i)] = music[2 * static_cast<size_t>(i) + 1];
        }
        check(p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512) == 0, "music not flagged silent");

        // An input bus deactivated or given one channel: silence out, flagged,
        // where the host's buffers held something else.
        for (const bool deactivated : {true, false}) {
            p.component->setActive(0);
            p.component->activateBus(kAudio, kInput, 0, deactivated ? 0 : 1);
            p.component->setActive(1);
            std::fill(ol.begin(), ol.end(), 7.0f);
            std::fill(orr.begin(), orr.end(), 7.0f);
            const uint64_t flags = p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512, deactivated ? 2 : 1);
            check(flags == 3 && std::count(ol.begin(), ol.end(), 0.0f) == 512 &&
                      std::count(orr.begin(), orr.end(), 0.0f) == 512,
                  deactivated ? "the input bus deactivated: silence, flagged" : "one input channel: silence, flagged");
        }
        check(p.process(zl.data(), zr.data(), ol.data(), orr.data(), 512) == 0, "the input bus active again: music");

        // After the tail, silence in gives silence out: 0, or below 2^-120.
        const uint32_t tail = p.processor->getTailSamples();
        check(tail > 0 && tail < 48000 * 60, "a finite tail (" + std::to_string(tail) + " frames)");
        std::vector<float> silence(2 * (tail + 4096), 0.0f);
        const std::vector<float> after = render3(p, silence, {512}, false);
        bool quiet = true;
        for (size_t i = 2 * tail; i < after.size(); ++i)
            quiet = quiet && std::fabs(after[i]) <= 0x1.0p-120f;
        check(quiet, "silence out after the tail");

        // State: a record that comes back, also through a stream that moves
        // one byte per call, and that is read to its end and no further; an
        // empty one; cut and foreign ones refused.
        MemoryStream saved;
        check(p.component->getState(&saved) == kResultOk &&
                  saved.bytes.size() == static_cast<size_t>(morvek::plugin::state::kSize),
              "state saved");
        MemoryStream trickle;
        trickle.most = 1;
        check(p.component->getState(&trickle) == kResultOk && trickle.bytes == saved.bytes,
              "state saved one byte at a time");
        for (const size_t trailing : {size_t{0}, size_t{5}})
            for (const int32_t most : {INT32_MAX, 1}) {
                MemoryStream back;
                back.bytes = saved.bytes;
                back.bytes.resize(saved.bytes.size() + trailing, 0x77);
                back.most = most;
                check(p.component->setState(&back) == kResultOk && back.at == saved.bytes.size(),
                      "state restored, " + std::to_string(trailing) + " bytes after it, " +
                          (most == 1 ? "one byte per read" : "in one read"));
            }
        MemoryStream empty;
        check(p.component->setState(&empty) == kResultOk, "an empty state");
        MemoryStream cut;
        cut.bytes.assign(saved.bytes.begin(), saved.bytes.begin() + 3);
        check(p.component->setState(&cut) == kResultFalse, "a cut state is refused");
        MemoryStream wrong;
        wrong.bytes = saved.bytes;
        wrong.bytes[0] ^= 0xFF;
        check(p.component->setState(&wrong) == kResultFalse, "a foreign state is refused");

        // The tail at any rate: measured at audio and DSD rates, and at
        // absurd rates, where a chain may ring without end, reported as
        // endless, from a measurement of bounded work (at most kTailBudget
        // frames; the core's tests count them). Unbounded, 75 MHz never
        // returned.
        p.component->setActive(0);
        for (const double rate : {768000.0, 2822400.0}) {
            const uint32_t frames = p.setup(rate) == kResultOk ? p.processor->getTailSamples() : 0;
            check(frames > 0 && frames < morvek::kTailBudget, "a measured tail at " + std::to_string(rate) + " Hz (" +
                                                                   std::to_string(frames) + " frames)");
        }
        for (const double rate : {5.24e7, 7.505e7, 1e9, 1e20, 3.4e38}) {
            const uint32_t frames = p.setup(rate) == kResultOk ? p.processor->getTailSamples() : 0;
            check(frames > 0 && (frames < morvek::kTailBudget || frames == kInfiniteTail),
                  "a tail at " + std::to_string(rate) + " Hz, or none known (" + std::to_string(frames) + ")");
        }

        // Renders equal the VST 2.x module's from a fresh state, at every rate,
        // in any blocks, in place or not; activation brings the fresh state back.
        const std::vector<float> in = checkSignal(20000);
        for (double rate : kRenderRates) {
            const std::vector<float> want = renderVst2(entry2, static_cast<float>(rate), in);
            p.component->setActive(0);
            check(p.setup(rate) == kResultOk, "setup at " + std::to_string(rate));
            std::printf("tail at %.0f Hz: %u frames (%.2f s)\n", rate, p.processor->getTailSamples(),
                        p.processor->getTailSamples() / rate);
            for (const std::vector<int>& blocks : kBlockPatterns)
                for (bool inPlace : {false, true}) {
                    p.component->setActive(1);
                    check(sameBits(render3(p, in, blocks, inPlace), want),
                          "bit-identical to the VST 2.x module at " + std::to_string(rate) + " Hz, blocks from " +
                              std::to_string(blocks[0]) + (inPlace ? ", in place" : ""));
                    p.component->setActive(0);
                }
        }

        // The 48 kHz render of the host check's signal, for the platforms'
        // comparison.
        check(p.setup(48000) == kResultOk && p.component->setActive(1) == kResultOk, "48 kHz again");
        const std::vector<float> out = render3(p, checkSignal(48000), {512}, false);
        p.component->setActive(0);
        check(sameBits(out, renderVst2(entry2, 48000.0f, checkSignal(48000))), "the 48 kHz render equals VST 2.x's");
        writeRaw(outPath, out, "render written");
        check(p.component->terminate() == kResultOk && p.component->initialize(nullptr) == kResultOk,
              "terminate, then initialize again");
    }
    checkBypass(f);
    f->release();
    std::printf("VST 3 check of %s: %d passed, %d failed\n", bundle.c_str(), passed, failed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "sweep") == 0)
        return sweep(argv[2], argv[3]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: vst3_check BUNDLE VST2MODULE OUT.raw | vst3_check sweep BUNDLE OUT.raw\n");
        return 2;
    }
    return run(argv[1], argv[2], argv[3]);
}
