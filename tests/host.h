// A minimal VST 2.x host for the tests: loads a module the way a DAW does and
// drives one instance of it.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals.h"
#include "plugin/vst2/vst.h"

typedef AEffect* (*PluginEntry)(audioMasterCallback);

class Module {
public:
    explicit Module(const std::string& path)
    {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        entry_ = reinterpret_cast<PluginEntry>(dlsym(handle_, "VSTPluginMain"));
        if (!entry_)
            throw std::runtime_error("no VSTPluginMain in " + path);
    }
    ~Module() { dlclose(handle_); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    AEffect* create() const { return entry_(hostCallback); }

private:
    static intptr_t hostCallback(AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 0; }
    void* handle_ = nullptr;
    PluginEntry entry_ = nullptr;
};

// Produces the length of the next block.
using BlockSizes = std::function<int32_t()>;

inline BlockSizes fixedBlocks(int32_t n)
{
    return [n] { return n; };
}

class Plugin {
public:
    explicit Plugin(const Module& m) : e_(m.create())
    {
        if (!e_)
            throw std::runtime_error("VSTPluginMain returned null");
    }
    ~Plugin()
    {
        if (e_)
            dispatch(effClose);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    AEffect* effect() const { return e_; }

    intptr_t dispatch(int32_t op, float opt = 0.0f, void* ptr = nullptr, int32_t index = 0,
                      intptr_t value = 0)
    {
        return e_->dispatcher(e_, op, index, value, ptr, opt);
    }

    // Open, then announce the rate: what most hosts do.
    void start(float rate)
    {
        dispatch(effOpen);
        dispatch(effSetSampleRate, rate);
    }

    void processBlock(float* inL, float* inR, float* outL, float* outR, int32_t n)
    {
        float* in[2] = {inL, inR};
        float* out[2] = {outL, outR};
        e_->processReplacing(e_, in, out, n);
    }

    // Renders a whole signal in blocks; in place, the output runs are filled
    // with the input first and passed as both.
    Stereo render(const Stereo& input, const BlockSizes& blocks, bool inPlace = false)
    {
        Stereo in = input;
        Stereo out(input.size());
        if (inPlace)
            out = input;
        size_t pos = 0;
        while (pos < input.size()) {
            int32_t n = blocks();
            if (static_cast<size_t>(n) > input.size() - pos)
                n = static_cast<int32_t>(input.size() - pos);
            float* srcL = inPlace ? &out.l[pos] : &in.l[pos];
            float* srcR = inPlace ? &out.r[pos] : &in.r[pos];
            processBlock(srcL, srcR, &out.l[pos], &out.r[pos], n);
            pos += static_cast<size_t>(n);
        }
        const size_t bytes = input.size() * sizeof(float);
        if (!inPlace && (std::memcmp(in.l.data(), input.l.data(), bytes) != 0 ||
                         std::memcmp(in.r.data(), input.r.data(), bytes) != 0))
            throw std::runtime_error("the module wrote into its input runs");
        return out;
    }

    // Close now (the destructor then does nothing).
    void close()
    {
        dispatch(effClose);
        e_ = nullptr;
    }

private:
    AEffect* e_;
};
