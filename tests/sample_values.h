// The sample values where conversions between floats and integer steps go
// wrong, for the tests of the render's reading and writing.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

inline float fromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Finite values, each in both signs: zeros, subnormals, the values around
// full scale, huge ones; half and a quarter step off some step counts at
// 8, 16, 24 and 32 bits (the ties, which go to the even step); the last
// steps below full scale of 8, 16 and 24 bits and the values that round up
// into the clip.
inline std::vector<float> edgeValues()
{
    std::vector<float> v = {0.0f, fromBits(1), fromBits(0x007FFFFF), fromBits(0x00800000), 1.0f,
                            fromBits(0x3F7FFFFF), fromBits(0x3F800001), 2.0f, 1e30f, fromBits(0x7F7FFFFF),
                            fromBits(0x3F7FFF00), fromBits(0x3F7FFF80), fromBits(0x3F7FFFC0)};
    for (int bits : {8, 16, 24, 32})
        for (double k : {0.0, 1.0, 2.0, 3.0, 100.0, 4095.0})
            for (double off : {0.5, 0.25, 0.75}) {
                const double steps = k + off;
                if (steps * 4 < 0x1p24)
                    v.push_back(static_cast<float>(std::ldexp(steps, 1 - bits)));
            }
    for (int bits : {8, 16, 24})
        for (double back : {0.5, 1.0, 1.5, 0.25})
            v.push_back(static_cast<float>(std::ldexp(std::ldexp(1.0, bits - 1) - back, 1 - bits)));
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i)
        v.push_back(-v[i]);
    return v;
}
