#include "loader.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure.h"
#include "platform.h"
#include "plugin/identity.h"

namespace morvek::host {

namespace {

// The most inputs or outputs a module may declare before it is taken for
// broken.
constexpr int32_t kMaxChannels = 256;

// A sample rate every effect takes, asked of a module that answered 0 to
// another, to tell a refusal from a module that answers 0 to every rate.
constexpr float kTakenRate = 48000.0f;

// Called by modules (also from within their entry point, with a null
// effect). Answers what a plain host knows of itself; everything else 0.
intptr_t hostCallback(AEffect*, int32_t opcode, int32_t, intptr_t, void* ptr, float)
{
    switch (opcode) {
    case audioMasterVersion:
        return 2400;
    case audioMasterGetVendorString:
        if (ptr)
            std::strcpy(static_cast<char*>(ptr), morvek::identity::kVendor);
        return ptr ? 1 : 0;
    case audioMasterGetProductString:
        if (ptr)
            std::strcpy(static_cast<char*>(ptr), "morvek");
        return ptr ? 1 : 0;
    case audioMasterGetVendorVersion:
        return 1;
    default:
        return 0;
    }
}

void (*exitGuard)() = nullptr;

void putExitGuardFirst()
{
    if (exitGuard)
        std::atexit(exitGuard);
}

}  // namespace

void setExitGuard(void (*guard)())
{
    exitGuard = guard;
    putExitGuardFirst();
}

std::string describeFlags(int32_t flags)
{
    static const struct {
        int32_t bit;
        const char* name;
    } names[] = {
        {1 << 0, "has-editor"},       {1 << 2, "has-vu"},
        {1 << 3, "can-mono"},         {1 << 4, "can-replacing"},
        {1 << 5, "program-chunks"},   {1 << 8, "is-synth"},
        {1 << 9, "no-sound-in-stop"}, {1 << 12, "can-double-replacing"},
    };
    std::string s;
    int32_t rest = flags;
    for (const auto& n : names)
        if (flags & n.bit) {
            s += (s.empty() ? "" : ", ");
            s += n.name;
            rest &= ~n.bit;
        }
    if (rest) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(rest));
        s += (s.empty() ? "other " : ", other ");
        s += buf;
    }
    return s.empty() ? "none" : s;
}

std::string idChars(int32_t id)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char c = static_cast<unsigned char>((static_cast<uint32_t>(id) >> shift) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    return s;
}

Module::Module(const std::string& path) : path_(path)
{
    PathStatus st;
    if (const int error = pathStatus(path, st))
        fail(Exit::module, "%s: module not found (%s)", path.c_str(), std::strerror(error));
    if (!st.regular)
        fail(Exit::module, "%s: not a VST 2.x module (not a file)", path.c_str());
    std::string why;
    handle_ = loadModule(path, why);
    if (!handle_)
        fail(Exit::module, "%s: not a VST 2.x module: cannot be loaded (%s)", path.c_str(), why.c_str());
    entry_ = reinterpret_cast<VstEntry>(moduleSymbol(handle_, "VSTPluginMain"));
    // Modules built for the interface's older revisions name the same entry
    // point "main".
    if (!entry_)
        entry_ = reinterpret_cast<VstEntry>(moduleSymbol(handle_, "main"));
    if (!entry_) {
        unloadModule(handle_);
        fail(Exit::module, "%s: not a VST 2.x module: it has no VSTPluginMain entry point", path.c_str());
    }
    putExitGuardFirst();
}

Module::~Module()
{
    unloadModule(handle_);
}

Instance::Instance(const Module& module, Use use) : module_(module)
{
    const char* path = module.path().c_str();
    e_ = module.entry()(hostCallback);
    putExitGuardFirst();
    if (!e_)
        fail(Exit::module, "%s: the entry point returned nothing (no effect instance)", path);
    if (!readableMemory(e_, sizeof(AEffect))) {
        e_ = nullptr;
        fail(Exit::module, "%s: the descriptor is too short or cannot be read", path);
    }
    if (e_->magic != kEffectMagic) {
        const int32_t magic = e_->magic;
        e_ = nullptr;  // not a descriptor: nothing may be called on it
        fail(Exit::module, "%s: wrong magic 0x%08x in the descriptor (expected 'VstP')", path,
             static_cast<unsigned>(magic));
    }
    if (!e_->dispatcher) {
        e_ = nullptr;
        fail(Exit::module, "%s: the descriptor has no dispatcher", path);
    }
    if (!pointsIntoLoadedImage(reinterpret_cast<const void*>(e_->dispatcher))) {
        e_ = nullptr;
        fail(Exit::module, "%s: the descriptor's dispatcher points outside any loaded code", path);
    }
    replacing_ = e_->processReplacing != nullptr;
    const char* problem = nullptr;
    const void* callback = replacing_ ? reinterpret_cast<const void*>(e_->processReplacing)
                                      : reinterpret_cast<const void*>(e_->process);
    if (callback && !pointsIntoLoadedImage(callback)) {
        e_ = nullptr;
        fail(Exit::module, "%s: the descriptor's audio callback points outside any loaded code", path);
    }
    if (!e_->processReplacing && !e_->process)
        problem = "has no audio callback";
    else if (e_->numInputs < 0 || (e_->numInputs == 0 && use == Use::render))
        problem = "has no audio inputs";
    else if (e_->numOutputs <= 0)
        problem = "has no audio outputs";
    else if (e_->numInputs > kMaxChannels || e_->numOutputs > kMaxChannels)
        problem = "declares an implausible channel count";
    if (problem) {
        const int in = e_->numInputs, out = e_->numOutputs;
        dispatch(effClose);
        e_ = nullptr;
        fail(Exit::module, "%s: the effect %s (%d inputs, %d outputs)", path, problem, in, out);
    }
}

Instance::~Instance()
{
    if (!e_)
        return;
    stop();
    dispatch(effClose);
}

intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    return e_->dispatcher(e_, opcode, index, value, ptr, opt);
}

std::string Instance::text(int32_t opcode)
{
    // The interface's texts are at most 64 bytes; some modules write more,
    // some no terminator. A zero-filled buffer far larger than any of them,
    // cut at the first terminator or at its end.
    std::vector<char> buf(64 * 1024, '\0');
    dispatch(opcode, 0, 0, buf.data());
    const auto end = std::find(buf.begin(), buf.end() - 1, '\0');
    return std::string(buf.begin(), end);
}

void Instance::start(float sampleRate, int32_t maxBlock)
{
    // (Modules built on the usual SDK answer 0 to an open that succeeded:
    // the answer says nothing.)
    dispatch(effOpen);
    announceRate(sampleRate);
    dispatch(effSetBlockSize, 0, maxBlock);
    dispatch(effMainsChanged, 0, 1);
    putExitGuardFirst();
    running_ = true;
}

void Instance::announceRate(float sampleRate)
{
    if (dispatch(effSetSampleRate, 0, 0, nullptr, sampleRate) == 0 && sampleRate != kTakenRate) {
        // 0 is also what many modules answer to every rate. One that answers
        // 1 to a rate every effect takes refuses this one.
        if (dispatch(effSetSampleRate, 0, 0, nullptr, kTakenRate) != 0)
            fail(Exit::module, "%s: the effect refuses the sample rate of %.0f Hz (it takes %.0f Hz)",
                 module_.path().c_str(), static_cast<double>(sampleRate), static_cast<double>(kTakenRate));
        dispatch(effSetSampleRate, 0, 0, nullptr, sampleRate);
    }
}

void Instance::restart(float sampleRate, int32_t maxBlock)
{
    stop();
    if (sampleRate > 0)
        announceRate(sampleRate);
    dispatch(effSetBlockSize, 0, maxBlock);
    dispatch(effMainsChanged, 0, 1);
    running_ = true;
}

void Instance::stop()
{
    if (running_)
        dispatch(effMainsChanged, 0, 0);
    running_ = false;
}

void Instance::process(float** inputs, float** outputs, int32_t frames)
{
    if (replacing_) {
        e_->processReplacing(e_, inputs, outputs, frames);
        return;
    }
    for (int c = 0; c < e_->numOutputs; ++c)
        std::memset(outputs[c], 0, sizeof(float) * static_cast<size_t>(frames));
    e_->process(e_, inputs, outputs, frames);
}

}  // namespace morvek::host
