// The VST 3 face of Morvek: a factory with two classes, the processor (the
// audio component, over the same per-instance chain as the other bindings)
// and an edit controller with one parameter, the bypass, joined by the host
// through connection points and kept in step through the component's state.
#include "vst3.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dsp/chain.h"
#include "plugin/bypass.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"
#include "plugin/state_record.h"

using namespace vst3;
namespace id = morvek::identity;
namespace state = morvek::plugin::state;

namespace {

constexpr Tuid kProcessorCid =
    tuid(id::kVst3ProcessorId[0], id::kVst3ProcessorId[1], id::kVst3ProcessorId[2], id::kVst3ProcessorId[3]);
constexpr Tuid kControllerCid =
    tuid(id::kVst3ControllerId[0], id::kVst3ControllerId[1], id::kVst3ControllerId[2], id::kVst3ControllerId[3]);
constexpr char kSubCategories[] = "Fx|Distortion";
constexpr char kSdkVersion[] = "VST 3.7.14";

bool same(const unsigned char* iid, const Tuid& t)
{
    return iid && std::memcmp(iid, t.bytes, sizeof t.bytes) == 0;
}

// An 8-bit text into a field of n bytes, cut to fit, the rest zeros.
void copy8(char* to, size_t n, const char* text)
{
    std::memset(to, 0, n);
    for (size_t i = 0; i + 1 < n && text[i]; ++i)
        to[i] = text[i];
}

// The same as UTF-16 (the texts are ASCII).
void copy16(char16* to, size_t n, const char* text)
{
    std::memset(to, 0, n * sizeof(char16));
    for (size_t i = 0; i + 1 < n && text[i]; ++i)
        to[i] = static_cast<char16>(text[i]);
}

// The bypass: one parameter, an on/off toggle automated by the host, whose
// normalised value 1 means bypassed. Its id is what automation and presets
// refer to: it never changes.
constexpr ParamID kBypassId = 0;

// A normalised value is "on" from 0.5 up, in the processor and the
// controller alike (hosts send 0 and 1, but any value in [0, 1] may come).
bool bypassedAt(ParamValue v)
{
    return morvek::plugin::atLeast(v, 0.5);
}

// The component's state (state_record.h) through a host's stream, which
// reads and writes a count of bytes it names.
state::Loaded loadState(IBStream* stream)
{
    return state::load([stream](unsigned char* b, int64_t n) -> int64_t {
        int32_t k = 0;
        return stream->read(b, static_cast<int32_t>(n), &k) == kResultOk ? k : -1;
    });
}

bool saveState(IBStream* stream, bool bypassed)
{
    return state::save(
        [stream](unsigned char* b, int64_t n) -> int64_t {
            int32_t k = 0;
            return stream->write(b, static_cast<int32_t>(n), &k) == kResultOk ? k : -1;
        },
        bypassed);
}

// Whether every sample of a channel is zero: the test of the sign-free bits,
// so that it needs no floating-point operation in the host's mode.
bool silent(const float* x, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        uint32_t bits;
        std::memcpy(&bits, &x[k], sizeof bits);
        if ((bits & 0x7FFFFFFFu) != 0)
            return false;
    }
    return true;
}

// The count of an object's references, from 1 at its creation; the object
// goes when the last one does, as every binding ends its objects. Hosts
// release from any thread.
struct References {
    std::atomic<uint32_t> count{1};

    uint32_t add() { return ++count; }

    template <class T>
    uint32_t drop(T* object)
    {
        const uint32_t left = --count;
        if (left == 0)
            morvek::plugin::destroy(object);
        return left;
    }
};

// The end of every queryInterface: the interface found, with a reference
// for the caller, or none.
template <class T>
tresult handOut(T* self, void* found, void** obj)
{
    *obj = found;
    if (!found)
        return kNoInterface;
    self->addRef();
    return kResultOk;
}

// The connection point the processor and the controller both offer, on the
// host's main thread: the host joins them, and no message passes (the
// bypass reaches the controller through the host and the component's state).
class SilentConnection : public IConnectionPoint {
public:
    tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kInvalidArgument; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage*) override { return kResultFalse; }
};

// ---- the processor ------------------------------------------------------------

class Processor final : public IComponent, public IAudioProcessor, public IProcessContextRequirements,
                        public SilentConnection {
public:
    // FUnknown, on any thread.
    tresult queryInterface(const unsigned char* iid, void** obj) override
    {
        if (!obj)
            return kInvalidArgument;
        void* found = nullptr;
        if (same(iid, kFUnknownIid) || same(iid, kPluginBaseIid) || same(iid, kComponentIid))
            found = static_cast<IComponent*>(this);
        else if (same(iid, kAudioProcessorIid))
            found = static_cast<IAudioProcessor*>(this);
        else if (same(iid, kProcessContextRequirementsIid))
            found = static_cast<IProcessContextRequirements*>(this);
        else if (same(iid, kConnectionPointIid))
            found = static_cast<IConnectionPoint*>(this);
        return handOut(this, found, obj);
    }
    uint32_t addRef() override { return refs_.add(); }
    uint32_t release() override { return refs_.drop(this); }

    // IPluginBase, on the host's main thread. May follow a terminate on the
    // same object: it comes back as new.
    tresult initialize(FUnknown*) override
    {
        chain_ = morvek::Chain();
        chain_.updateFilters();
        bypass_.clear();
        bypass_.setRate(chain_);
        inputActive_ = outputActive_ = true;
        return kResultOk;
    }
    tresult terminate() override { return kResultOk; }

    // IComponent, on the host's main thread (setActive also on its audio
    // thread when an export starts).
    tresult getControllerClassId(unsigned char* classId) override
    {
        if (!classId)
            return kInvalidArgument;
        std::memcpy(classId, kControllerCid.bytes, sizeof kControllerCid.bytes);
        return kResultOk;
    }
    tresult setIoMode(int32_t) override { return kNotImplemented; }
    int32_t getBusCount(int32_t type, int32_t dir) override
    {
        return type == kAudio && (dir == kInput || dir == kOutput) ? 1 : 0;
    }
    tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo& bus) override
    {
        if (type != kAudio || (dir != kInput && dir != kOutput) || index != 0)
            return kInvalidArgument;
        std::memset(&bus, 0, sizeof bus);
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = 2;
        copy16(bus.name, 128, dir == kInput ? "Input" : "Output");
        bus.busType = kMain;
        bus.flags = kDefaultActive;
        return kResultOk;
    }
    tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult activateBus(int32_t type, int32_t dir, int32_t index, TBool state) override
    {
        if (type != kAudio || (dir != kInput && dir != kOutput) || index != 0)
            return kInvalidArgument;
        (dir == kInput ? inputActive_ : outputActive_) = state != 0;
        return kResultOk;
    }
    // Starting clears the chain's state, as a fresh instance has it; the
    // tuning stays, and the bypass starts where it stands (a state loaded
    // while inactive included), without a fade.
    tresult setActive(TBool state) override
    {
        if (state) {
            chain_.reset();
            bypass_.settle();
        }
        return kResultOk;
    }
    // The bypass comes and goes with the state: a state loaded while the
    // component processes reaches the audio thread at its next call, and
    // fades there.
    tresult setState(IBStream* stream) override
    {
        if (!stream)
            return kInvalidArgument;
        const state::Loaded loaded = loadState(stream);
        if (loaded.outcome == state::Outcome::refused)
            return kResultFalse;
        bypass_.load(loaded.bypassed);
        return kResultOk;
    }
    tresult getState(IBStream* stream) override
    {
        if (!stream)
            return kInvalidArgument;
        return saveState(stream, bypass_.shown()) ? kResultOk : kResultFalse;
    }

    // IAudioProcessor: setProcessing and process on the host's audio
    // thread, the rest on its main thread while the component is inactive.
    tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                               int32_t numOuts) override
    {
        if (numIns < 0 || numOuts < 0)
            return kInvalidArgument;
        const bool stereo = numIns == 1 && numOuts == 1 && inputs && outputs && inputs[0] == kStereo &&
                            outputs[0] == kStereo;
        return stereo ? kResultTrue : kResultFalse;
    }
    tresult getBusArrangement(int32_t dir, int32_t index, SpeakerArrangement& arr) override
    {
        if ((dir != kInput && dir != kOutput) || index != 0)
            return kInvalidArgument;
        arr = kStereo;
        return kResultOk;
    }
    // 32-bit samples only: the chain is defined in single precision.
    tresult canProcessSampleSize(int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
    uint32_t getLatencySamples() override { return 0; }
    // The rate, through the chain's refusal, as in the other bindings. The
    // tail is measured at it; a chain that does not settle within the
    // measurement's budget (only at rates far above any audio rate) has no
    // end the module knows of, and says so.
    tresult setupProcessing(ProcessSetup& setup) override
    {
        if (setup.symbolicSampleSize != kSample32)
            return kResultFalse;
        if (!chain_.setSampleRate(setup.sampleRate))
            return kResultFalse;
        bypass_.setRate(chain_);
        const morvek::TailLength tail = morvek::measureTail(chain_);
        tail_ = tail.settled ? tail.frames : kInfiniteTail;
        return kResultOk;
    }
    tresult setProcessing(TBool) override { return kResultOk; }
    // Every output sample the host hands (in 32 bits, the only size the
    // setup accepts) is written: the chain's output, or the input, or the
    // fade between them, from both buses active and stereo, silence
    // otherwise (an input bus deactivated, or with a channel missing), so
    // that no stale buffer reaches the host. A channel is flagged silent
    // exactly when all its samples are 0. The bypass's changes are applied
    // at their offsets in every call, those of a flush (no samples) and
    // of a call whose audio cannot be processed included.
    tresult process(ProcessData& data) override
    {
        bypass_.take();
        IParamValueQueue* changes = bypassChanges(data.inputParameterChanges);
        const int32_t n = data.numSamples > 0 ? data.numSamples : 0;
        AudioBusBuffers* out = n > 0 && data.symbolicSampleSize == kSample32 && data.numOutputs >= 1 && data.outputs
                                   ? &data.outputs[0]
                                   : nullptr;
        float* const* o = out && out->numChannels > 0 ? out->channelBuffers32 : nullptr;
        const AudioBusBuffers* in = data.numInputs >= 1 && data.inputs ? &data.inputs[0] : nullptr;
        float* const* i = in && in->numChannels >= 2 ? in->channelBuffers32 : nullptr;
        const bool run = o && inputActive_ && outputActive_ && i && i[0] && i[1] && out->numChannels >= 2 && o[0] &&
                         o[1];
        // The frames [from, to) with the bypass as it stands.
        auto render = [&](int32_t from, int32_t to) {
            if (!run || to <= from)
                return;
            const float* const ins[2] = {i[0] + from, i[1] + from};
            float* const outs[2] = {o[0] + from, o[1] + from};
            bypass_.process(chain_, to - from, ins, outs);
        };
        int32_t done = 0;
        const int32_t points = changes ? changes->getPointCount() : 0;
        for (int32_t p = 0; p < points; ++p) {
            int32_t offset = 0;
            ParamValue value = 0.0;
            if (changes->getPoint(p, offset, value) != kResultOk)
                continue;
            offset = offset < done ? done : offset > n ? n : offset;  // never back, never past the block
            render(done, offset);
            done = offset;
            bypass_.set(bypassedAt(value));
        }
        render(done, n);
        if (data.numSamples <= 0)
            return kResultOk;  // a flush
        if (data.symbolicSampleSize != kSample32)
            return kInvalidArgument;
        if (!o)
            return kResultOk;
        const int32_t first = run ? 2 : 0;  // the first channel given silence
        for (int32_t c = first; c < out->numChannels; ++c)
            if (o[c])
                std::memset(o[c], 0, static_cast<size_t>(n) * sizeof(float));
        uint64_t flags = 0;
        for (int32_t c = 0; c < out->numChannels && c < 64; ++c)
            flags |= o[c] && silent(o[c], n) ? uint64_t{1} << c : 0;
        out->silenceFlags = flags;
        return kResultOk;
    }
    uint32_t getTailSamples() override { return tail_; }

    // IProcessContextRequirements: no transport or tempo needed.
    uint32_t getProcessContextRequirements() override { return 0; }

private:
    friend void morvek::plugin::destroy<>(Processor*);
    ~Processor() = default;

    // The bypass's queue among a block's changes, or null.
    static IParamValueQueue* bypassChanges(IParameterChanges* changes)
    {
        const int32_t count = changes ? changes->getParameterCount() : 0;
        for (int32_t k = 0; k < count; ++k) {
            IParamValueQueue* q = changes->getParameterData(k);
            if (q && q->getParameterId() == kBypassId)
                return q;
        }
        return nullptr;
    }

    References refs_;
    morvek::Chain chain_;
    morvek::plugin::Bypass bypass_;
    uint32_t tail_ = 0;
    bool inputActive_ = true, outputActive_ = true;  // both buses are active by default
};

// ---- the controller -----------------------------------------------------------

class Controller final : public IEditController, public SilentConnection {
public:
    // FUnknown, on any thread.
    tresult queryInterface(const unsigned char* iid, void** obj) override
    {
        if (!obj)
            return kInvalidArgument;
        void* found = nullptr;
        if (same(iid, kFUnknownIid) || same(iid, kPluginBaseIid) || same(iid, kEditControllerIid))
            found = static_cast<IEditController*>(this);
        else if (same(iid, kConnectionPointIid))
            found = static_cast<IConnectionPoint*>(this);
        return handOut(this, found, obj);
    }
    uint32_t addRef() override { return refs_.add(); }
    uint32_t release() override { return refs_.drop(this); }

    // IPluginBase and IEditController, on the host's main thread. One
    // parameter, the bypass, and no editor: the host sets the value and
    // sends the processor its changes; the controller only mirrors it, and
    // takes it from the component's state on every load.
    tresult initialize(FUnknown*) override
    {
        value_ = 0.0;
        return kResultOk;
    }
    tresult terminate() override
    {
        setComponentHandler(nullptr);
        return kResultOk;
    }
    tresult setComponentState(IBStream* stream) override
    {
        if (!stream)
            return kInvalidArgument;
        const state::Loaded loaded = loadState(stream);
        if (loaded.outcome == state::Outcome::refused)
            return kResultFalse;  // refused by the processor too: both keep their value
        value_ = loaded.bypassed ? 1.0 : 0.0;
        return kResultOk;
    }
    // The controller keeps nothing of its own: the bypass is in the
    // component's state.
    tresult setState(IBStream*) override { return kResultOk; }
    tresult getState(IBStream*) override { return kResultOk; }
    int32_t getParameterCount() override { return 1; }
    tresult getParameterInfo(int32_t index, ParameterInfo& info) override
    {
        if (index != 0)
            return kInvalidArgument;
        std::memset(&info, 0, sizeof info);
        info.id = kBypassId;
        copy16(info.title, 128, "Bypass");
        copy16(info.shortTitle, 128, "Bypass");
        info.stepCount = 1;
        info.defaultNormalizedValue = 0.0;
        info.unitId = 0;
        info.flags = kCanAutomate | kIsBypass;
        return kResultOk;
    }
    tresult getParamStringByValue(ParamID id, ParamValue v, char16* string) override
    {
        if (id != kBypassId || !string)
            return kInvalidArgument;
        copy16(string, 128, bypassedAt(v) ? "On" : "Off");
        return kResultOk;
    }
    tresult getParamValueByString(ParamID id, char16* string, ParamValue& v) override
    {
        if (id != kBypassId || !string)
            return kInvalidArgument;
        const bool on = equal16(string, "On") || equal16(string, "1");
        if (!on && !equal16(string, "Off") && !equal16(string, "0"))
            return kResultFalse;
        v = on ? 1.0 : 0.0;
        return kResultOk;
    }
    // The plain values are 0 and 1, as the normalised ones at the ends.
    ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return bypassedAt(v) ? 1.0 : 0.0; }
    ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return bypassedAt(v) ? 1.0 : 0.0; }
    ParamValue getParamNormalized(ParamID id) override { return id == kBypassId ? value_ : 0.0; }
    // Kept as given within [0, 1] (NaN as 0), so that it reads back as set.
    tresult setParamNormalized(ParamID id, ParamValue v) override
    {
        if (id != kBypassId)
            return kInvalidArgument;
        value_ = morvek::plugin::atLeast(v, 1.0) ? 1.0 : morvek::plugin::atLeast(v, 0.0) ? v : 0.0;
        return kResultOk;
    }
    // Held, though nothing here edits the parameter: the host's own
    // controls do.
    tresult setComponentHandler(IComponentHandler* handler) override
    {
        if (handler)
            handler->addRef();
        if (handler_)
            handler_->release();
        handler_ = handler;
        return kResultOk;
    }
    IPlugView* createView(FIDString) override { return nullptr; }

private:
    friend void morvek::plugin::destroy<>(Controller*);
    ~Controller() { setComponentHandler(nullptr); }

    // Whether a host's UTF-16 text is the given ASCII one.
    static bool equal16(const char16* text, const char* ascii)
    {
        size_t k = 0;
        for (; ascii[k]; ++k)
            if (text[k] != static_cast<char16>(ascii[k]))
                return false;
        return text[k] == 0;
    }

    References refs_;
    double value_ = 0.0;  // the bypass, normalised
    IComponentHandler* handler_ = nullptr;
};

// ---- the factory --------------------------------------------------------------

struct ClassEntry {
    const Tuid* cid;
    const char* category;
    const char* name;
    uint32_t flags;
    const char* subCategories;
};

constexpr char kControllerName[] = "Morvek Controller";
const ClassEntry kClasses[2] = {
    {&kProcessorCid, "Audio Module Class", id::kName, kDistributable, kSubCategories},
    {&kControllerCid, "Component Controller Class", kControllerName, 0, ""},
};

// A new object with a count of 1, or null when there is no memory.
template <class T, class Interface>
FUnknown* make()
{
    T* made = morvek::plugin::create<T>();
    return made ? static_cast<Interface*>(made) : nullptr;
}

// One factory for the whole module, a static object that is never deleted:
// the count of the host's references is kept only to answer addRef and
// release, and stops at 0 should a host release once too often.
class Factory final : public IPluginFactory3 {
public:
    // FUnknown, on any thread.
    tresult queryInterface(const unsigned char* iid, void** obj) override
    {
        if (!obj)
            return kInvalidArgument;
        const bool ours = same(iid, kFUnknownIid) || same(iid, kPluginFactoryIid) || same(iid, kPluginFactory2Iid) ||
                          same(iid, kPluginFactory3Iid);
        return handOut(this, ours ? static_cast<IPluginFactory3*>(this) : nullptr, obj);
    }
    uint32_t addRef() override { return ++refs_; }
    // The test for 0 and the decrement are one atomic step, so that two
    // releases on different threads cannot both pass the test for a count
    // of 1 and wrap it below 0.
    uint32_t release() override
    {
        uint32_t now = refs_.load();
        while (now > 0 && !refs_.compare_exchange_weak(now, now - 1)) {
        }
        return now > 0 ? now - 1 : 0;
    }

    // The rest on the host's main thread.

    tresult getFactoryInfo(PFactoryInfo* info) override
    {
        if (!info)
            return kInvalidArgument;
        copy8(info->vendor, sizeof info->vendor, id::kVendor);
        copy8(info->url, sizeof info->url, "");
        copy8(info->email, sizeof info->email, "");
        info->flags = kUnicode;
        return kResultOk;
    }
    int32_t countClasses() override { return 2; }
    tresult getClassInfo(int32_t index, PClassInfo* info) override
    {
        if (!info || index < 0 || index > 1)
            return kInvalidArgument;
        const ClassEntry& c = kClasses[index];
        std::memcpy(info->cid, c.cid->bytes, sizeof info->cid);
        info->cardinality = kManyInstances;
        copy8(info->category, sizeof info->category, c.category);
        copy8(info->name, sizeof info->name, c.name);
        return kResultOk;
    }
    tresult createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        if (!obj)
            return kInvalidArgument;
        *obj = nullptr;
        const auto* c = reinterpret_cast<const unsigned char*>(cid);
        const auto* i = reinterpret_cast<const unsigned char*>(iid);
        FUnknown* made = nullptr;
        if (same(c, kProcessorCid))
            made = make<Processor, IComponent>();
        else if (same(c, kControllerCid))
            made = make<Controller, IEditController>();
        else
            return kInvalidArgument;
        if (!made)
            return kResultFalse;
        const tresult r = made->queryInterface(i, obj);
        made->release();
        return r;
    }
    tresult getClassInfo2(int32_t index, PClassInfo2* info) override
    {
        if (!info || index < 0 || index > 1)
            return kInvalidArgument;
        const ClassEntry& c = kClasses[index];
        std::memcpy(info->cid, c.cid->bytes, sizeof info->cid);
        info->cardinality = kManyInstances;
        copy8(info->category, sizeof info->category, c.category);
        copy8(info->name, sizeof info->name, c.name);
        info->classFlags = c.flags;
        copy8(info->subCategories, sizeof info->subCategories, c.subCategories);
        copy8(info->vendor, sizeof info->vendor, id::kVendor);
        copy8(info->version, sizeof info->version, id::kVersion);
        copy8(info->sdkVersion, sizeof info->sdkVersion, kSdkVersion);
        return kResultOk;
    }
    tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) override
    {
        if (!info || index < 0 || index > 1)
            return kInvalidArgument;
        const ClassEntry& c = kClasses[index];
        std::memcpy(info->cid, c.cid->bytes, sizeof info->cid);
        info->cardinality = kManyInstances;
        copy8(info->category, sizeof info->category, c.category);
        copy16(info->name, 64, c.name);
        info->classFlags = c.flags;
        copy8(info->subCategories, sizeof info->subCategories, c.subCategories);
        copy16(info->vendor, 64, id::kVendor);
        copy16(info->version, 64, id::kVersion);
        copy16(info->sdkVersion, 64, kSdkVersion);
        return kResultOk;
    }
    tresult setHostContext(FUnknown*) override { return kResultOk; }

private:
    std::atomic<uint32_t> refs_{0};
};

Factory factory;

}  // namespace

// Called if a pure virtual function were ever called, which only a broken
// host could make happen; the module links no C++ runtime that would
// provide it.
extern "C" void __cxa_pure_virtual()
{
    std::abort();
}

// Called by the host, on its main thread, when it wants the factory; the
// reference it gets is counted.
MORVEK_EXPORT IPluginFactory* GetPluginFactory()
{
    factory.addRef();
    return &factory;
}

#if defined(_WIN32)
// Called by the host right after loading the module and before unloading it.
MORVEK_EXPORT bool InitDll()
{
    return true;
}
MORVEK_EXPORT bool ExitDll()
{
    return true;
}
#elif defined(__APPLE__)
// macOS: the same, with the bundle's reference (a CFBundleRef) on entry.
MORVEK_EXPORT bool bundleEntry(void*)
{
    return true;
}
MORVEK_EXPORT bool bundleExit()
{
    return true;
}
#else
// Called by the host right after loading the module (with its handle) and
// before unloading it; either may come more than once.
MORVEK_EXPORT bool ModuleEntry(void*)
{
    return true;
}
MORVEK_EXPORT bool ModuleExit()
{
    return true;
}
#endif
