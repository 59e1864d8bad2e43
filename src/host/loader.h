// Loading a VST 2.x effect module and driving its instances the way a host
// does: open the library, call its entry point, check what comes back, open,
// announce the rate and block size, resume, process, suspend, close.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/vst2/vst.h"

namespace morvek::host {

// Further requests and flags of the interface, as a host uses them.
enum : int32_t {
    effSetBlockSize = 11,
    effMainsChanged = 12,
};
enum : int32_t {
    audioMasterVersion = 1,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
};

// Spells out an effect's flags ("can-replacing, has-editor, ...").
std::string describeFlags(int32_t flags);

// The unique ID as four characters, unprintable bytes escaped.
std::string idChars(int32_t id);

typedef AEffect* (*VstEntry)(audioMasterCallback);

// The program's handler of an exit() the module makes. exit() runs the
// handlers registered last first: the loader registers this one again each
// time the module has run code that may have registered its own (loading,
// the entry point, open), so that it runs before the module's clean-up
// while the program's threads still use the module.
void setExitGuard(void (*guard)());

// An effect module (a loadable library). Unloaded when destroyed, so it must
// outlive every instance made from it.
class Module {
public:
    // Throws Failure(Exit::module) with the reason: not found, not loadable,
    // no entry point.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }
    VstEntry entry() const { return entry_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    VstEntry entry_ = nullptr;
};

// One instance of an effect. The constructor calls the entry point and
// checks the descriptor (not null, the magic, a dispatcher, an audio
// callback, at least one input and one output); the destructor suspends it
// if running and closes it.
class Instance {
public:
    // A render needs an effect: audio in and out. A scan also takes an
    // instrument or generator (no audio inputs).
    enum class Use { render, scan };
    explicit Instance(const Module& module, Use use = Use::render);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    AEffect* effect() const { return e_; }
    int inputs() const { return e_->numInputs; }
    int outputs() const { return e_->numOutputs; }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f);

    // One of the text requests (effect name, vendor, product), made safe
    // against modules that write no terminator.
    std::string text(int32_t opcode);

    // Open, sample rate, block size, resume: ready for process(). A rate
    // the module refuses (answering 0 to it, and 1 to 48 kHz) throws
    // Failure(Exit::module); a module that answers 0 to 48 kHz too (as many
    // do to every request) is taken at its word.
    void start(float sampleRate, int32_t maxBlock);
    void stop();
    // A started instance suspended, told a new block size (and a new rate
    // when sampleRate > 0, which retunes it; refused as by start()), and
    // resumed; not reopened, so that nothing else of its state changes.
    void restart(float sampleRate, int32_t maxBlock);

    // Replaces outputs[0..outputs()-1] with the effect of inputs[0..inputs()-1].
    // Modules offering only the legacy accumulating callback get zeroed
    // outputs to add into.
    void process(float** inputs, float** outputs, int32_t frames);

private:
    // Announces the rate; a refusal throws Failure(Exit::module).
    void announceRate(float sampleRate);

    const Module& module_;
    AEffect* e_ = nullptr;
    bool running_ = false;
    bool replacing_ = true;
};

}  // namespace morvek::host
