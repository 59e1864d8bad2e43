// The fixed stereo signal the host checks render, on Linux and on Windows
// alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

