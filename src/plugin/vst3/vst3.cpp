// The VST 3 face of Morvek: a factory with two classes, the processor (the
// audio component, over the same per-instance chain as the other bindings)
// and an edit controller with no parameters, joined by the host through
// connection points.
#include "vst3.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dsp/chain.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"

using namespace vst3;
namespace id = morvek::identity;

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

// The component's state: a tag and a version, little-endian. An empty
// stream is a fresh state; a stream that does not start with this record is
// refused. The record is all of version 1's state and ends where its eight
// bytes do: whatever follows it in a stream belongs to whoever wrote the
// stream (hosts may hand a stream over a whole preset or session), so it is
// neither read nor judged.
constexpr unsigned char kStateRecord[8] = {'M', 'R', 'V', 'K', 1, 0, 0, 0};

// Streams may move fewer bytes per call than asked: both ends go on until
// the whole record has moved or a call moves nothing (the end of the
// stream). The bytes moved come back, or -1 when a call fails or claims
// more than it was asked for.
template <class Move>
int32_t moveAll(Move move, unsigned char* bytes, int32_t n)
{
    int32_t done = 0;
    while (done < n) {
        int32_t moved = 0;
        if (move(bytes + done, n - done, &moved) != kResultOk || moved < 0 || moved > n - done)
            return -1;
        if (moved == 0)
            break;
        done += moved;
    }
    return done;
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
// host's main thread: the host joins them, and no message passes (there are
// no parameters to tell each other of).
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
    // Starting clears the state, as a fresh instance has it; the tuning stays.
    tresult setActive(TBool state) override
    {
        if (state)
            chain_.reset();
        return kResultOk;
    }
    tresult setState(IBStream* state) override
    {
        if (!state)
            return kInvalidArgument;
        unsigned char record[sizeof kStateRecord] = {};
        const int32_t got = moveAll([state](void* b, int32_t n, int32_t* k) { return state->read(b, n, k); },
                                    record, sizeof record);
        if (got == 0)
            return kResultOk;  // nothing saved: a fresh state
        return got == static_cast<int32_t>(sizeof record) && std::memcmp(record, kStateRecord, sizeof record) == 0
                   ? kResultOk
                   : kResultFalse;
    }
    tresult getState(IBStream* state) override
    {
        if (!state)
            return kInvalidArgument;
        unsigned char record[sizeof kStateRecord];
        std::memcpy(record, kStateRecord, sizeof record);
        const int32_t written = moveAll([state](void* b, int32_t n, int32_t* k) { return state->write(b, n, k); },
                                        record, sizeof record);
        return written == static_cast<int32_t>(sizeof record) ? kResultOk : kResultFalse;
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
        const morvek::TailLength tail = morvek::measureTail(chain_);
        tail_ = tail.settled ? tail.frames : kInfiniteTail;
        return kResultOk;
    }
    tresult setProcessing(TBool) override { return kResultOk; }
    // Every output sample the host hands (in 32 bits, the only size the
    // setup accepts) is written: the chain's output from both buses active
    // and stereo, silence otherwise (an input bus deactivated, or with a
    // channel missing), so that no stale buffer reaches the host. A channel
    // is flagged silent exactly when all its samples are 0.
    tresult process(ProcessData& data) override
    {
        if (data.numSamples <= 0)
            return kResultOk;  // a flush: nothing to do
        if (data.symbolicSampleSize != kSample32)
            return kInvalidArgument;
        if (data.numOutputs < 1 || !data.outputs)
            return kResultOk;
        const int32_t n = data.numSamples;
        AudioBusBuffers& out = data.outputs[0];
        float* const* o = out.numChannels > 0 ? out.channelBuffers32 : nullptr;
        if (!o)
            return kResultOk;
        const AudioBusBuffers* in = data.numInputs >= 1 && data.inputs ? &data.inputs[0] : nullptr;
        float* const* i = in && in->numChannels >= 2 ? in->channelBuffers32 : nullptr;
        const bool run = inputActive_ && outputActive_ && i && i[0] && i[1] && out.numChannels >= 2 && o[0] && o[1];
        int32_t first = 0;  // the first channel given silence
        if (run) {
            const float* const ins[2] = {i[0], i[1]};
            float* const outs[2] = {o[0], o[1]};
            chain_.process(n, ins, outs);
            first = 2;
        }
        for (int32_t c = first; c < out.numChannels; ++c)
            if (o[c])
                std::memset(o[c], 0, static_cast<size_t>(n) * sizeof(float));
        uint64_t flags = 0;
        for (int32_t c = 0; c < out.numChannels && c < 64; ++c)
            flags |= o[c] && silent(o[c], n) ? uint64_t{1} << c : 0;
        out.silenceFlags = flags;
        return kResultOk;
    }
    uint32_t getTailSamples() override { return tail_; }

    // IProcessContextRequirements: no transport or tempo needed.
    uint32_t getProcessContextRequirements() override { return 0; }

private:
    friend void morvek::plugin::destroy<>(Processor*);
    ~Processor() = default;

    References refs_;
    morvek::Chain chain_;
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

    // IPluginBase and IEditController, on the host's main thread. There are
    // no parameters and no editor.
    tresult initialize(FUnknown*) override { return kResultOk; }
    tresult terminate() override { return kResultOk; }
    tresult setComponentState(IBStream*) override { return kResultOk; }
    tresult setState(IBStream*) override { return kResultOk; }
    tresult getState(IBStream*) override { return kResultOk; }
    int32_t getParameterCount() override { return 0; }
    tresult getParameterInfo(int32_t, ParameterInfo&) override { return kResultFalse; }
    tresult getParamStringByValue(ParamID, ParamValue, char16*) override { return kResultFalse; }
    tresult getParamValueByString(ParamID, char16*, ParamValue&) override { return kResultFalse; }
    ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue getParamNormalized(ParamID) override { return 0.0; }
    tresult setParamNormalized(ParamID, ParamValue) override { return kResultFalse; }
    tresult setComponentHandler(IComponentHandler*) override { return kResultOk; }
    IPlugView* createView(FIDString) override { return nullptr; }

private:
    friend void morvek::plugin::destroy<>(Controller*);
    ~Controller() = default;

    References refs_;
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
