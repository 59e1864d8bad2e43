// What the host checks share, on Linux and on Windows alike: their tally
// of checks, the platform's loader, the fixed stereo signal they render, a
// reference render through a fresh VST 2.x instance, and a comparison to
// the bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/vst2/vst.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(MORVEK_MACHO_LOADER)
#include "macho/loader.h"
#else
#include <dlfcn.h>
#endif

inline int passed = 0, failed = 0;

// Counts a check; a failed one is printed.
inline void check(bool ok, const std::string& what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// A symbol of a module, loaded the way hosts load it (dlopen, or
// LoadLibrary under Windows; a macOS bundle through the tests' own Mach-O
// loader); null when either fails.
inline void* symbolOf(const std::string& path, const char* name)
{
#ifdef _WIN32
    HMODULE m = LoadLibraryA(path.c_str());
    return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
#elif defined(MORVEK_MACHO_LOADER)
    return macho::symbolOf(path, name);
#else
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return m ? dlsym(m, name) : nullptr;
#endif
}

// A fixed stereo signal from integer noise and a float resonator: plain
// arithmetic, so both platforms make the same bits without a maths library.
inline std::vector<float> checkSignal(size_t frames)
{
    std::vector<float> s(2 * frames);
    uint32_t seed = 12345;
    float c = 1.0f, q = 0.0f;
    const float k = 0.0261769f;  // about 200 Hz at 48 kHz
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        c = c - k * q;
        q = q + k * c;
        const float level = i < frames / 2 ? 0.2f : 0.9f;
        s[2 * i] = level * (0.7f * c + 0.3f * noise);
        s[2 * i + 1] = level * (0.5f * q - 0.4f * noise);
    }
    return s;
}


// Interleaved stereo through a fresh VST 2.x instance, opened and given the
// rate, in blocks of 512.
inline std::vector<float> renderVst2(AEffect* (*entry)(audioMasterCallback), float rate, const std::vector<float>& in)
{
    AEffect* e = entry([](AEffect*, int32_t, int32_t, intptr_t, void*, float) -> intptr_t { return 0; });
    e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
    e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate);
    const size_t frames = in.size() / 2;
    std::vector<float> l(frames), r(frames), ol(frames), orr(frames), out(in.size());
    for (size_t i = 0; i < frames; ++i) {
        l[i] = in[2 * i];
        r[i] = in[2 * i + 1];
    }
    for (size_t pos = 0; pos < frames; pos += 512) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(512, frames - pos));
        float* ins[2] = {&l[pos], &r[pos]};
        float* outs[2] = {&ol[pos], &orr[pos]};
        e->processReplacing(e, ins, outs, n);
    }
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        out[2 * i] = ol[i];
        out[2 * i + 1] = orr[i];
    }
    return out;
}

// Writes floats to a raw file, for the renders the checks compare; checked
// under the given name.
inline void writeRaw(const char* path, const std::vector<float>& v, const char* what)
{
    FILE* f = std::fopen(path, "wb");
    check(f && std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size(), what);
    if (f)
        std::fclose(f);
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
