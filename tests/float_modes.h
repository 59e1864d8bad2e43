// The floating-point modes a host may leave set when it calls the module,
// for the processor the tests run on, and the control register's words.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fpmode.h"

namespace float_modes {

using morvek::FloatControlWord;
using morvek::readFloatControl;
using morvek::writeFloatControl;

struct HostMode {
    const char* name;
    FloatControlWord word;
};

#if defined(__aarch64__)
// FPCR: RMode in bits 22-23, the trap enables in bits 8-12 and 15, FZ bit 24.
constexpr FloatControlWord kDefaultMode = 0;
inline std::vector<HostMode> hostModes()
{
    return {{"toward zero", 3u << 22}, {"up", 1u << 22}, {"down", 2u << 22}, {"every trap enabled", 0x9F00u},
            {"flush-to-zero", 1u << 24}};
}
#else
// MXCSR: RC in bits 13-14, the exception masks in bits 7-12, FTZ bit 15, DAZ bit 6.
constexpr FloatControlWord kDefaultMode = 0x1F80u;
inline std::vector<HostMode> hostModes()
{
    return {{"toward zero", 0x7F80u}, {"up", 0x5F80u}, {"down", 0x3F80u}, {"every exception unmasked", 0x0000u},
            {"flush-to-zero and denormals-are-zero", 0x9FC0u}};
}
#endif

// The exception flags a host may have raised before it calls the module,
// which the module must leave as they were: on x86 in MXCSR beside the
// controls, on aarch64 in FPSR (the cumulative flags IOC, DZC, OFC, UFC, IXC
// and IDC).
#if defined(__aarch64__)
constexpr uint64_t kAllFlags = 0x9Fu;
inline uint64_t readFloatFlags()
{
    return morvek::readFloatStatus();
}
inline void writeFloatFlags(uint64_t v)
{
    morvek::writeFloatStatus(v);
}
#else
constexpr FloatControlWord kAllFlags = 0x3Fu;
inline uint64_t readFloatFlags()
{
    return 0;  // part of the control register
}
inline void writeFloatFlags(uint64_t) {}
#endif

// Whether the processor keeps a word as written. aarch64 processors without
// floating-point traps (most of them, and qemu) read the trap enables back
// as 0: such a mode cannot be set, and a test skips it.
inline bool holds(FloatControlWord word)
{
    const FloatControlWord saved = readFloatControl();
    writeFloatControl(word);
    const bool kept = readFloatControl() == word;
    writeFloatControl(saved);
    return kept;
}

}  // namespace float_modes
