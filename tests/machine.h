// Whether a program or module file was built for the processor the tests
// themselves run on: a third-party x86-64 module cannot be loaded by an
// aarch64 program, nor an x86-64 host load an aarch64 module. Tests that
// need such a file skip, and say so, where it was built for another one
// (under emulation, for instance); a missing file is left to the test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline bool builtForAnotherProcessor(const std::string& path)
{
#if defined(__x86_64__)
    const uint16_t ours = 62;  // EM_X86_64
#elif defined(__aarch64__)
    const uint16_t ours = 183;  // EM_AARCH64
#endif
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char header[20] = {};
    const bool elf = std::fread(header, 1, sizeof header, f) == sizeof header && header[0] == 0x7f &&
                     header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
    std::fclose(f);
    return elf && static_cast<uint16_t>(header[18] | header[19] << 8) != ours;
}

#define SKIP_IF_BUILT_FOR_ANOTHER_PROCESSOR(path)                                                    \
    do {                                                                                             \
        if (builtForAnotherProcessor(path))                                                          \
            GTEST_SKIP() << (path) << " is built for another processor than the tests: not run"; \
    } while (0)
