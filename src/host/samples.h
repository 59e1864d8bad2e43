// Checks over runs of samples, fast enough for every sample of a render.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>

namespace morvek::host {

// The largest magnitude among the samples; infinity or NaN when one is not
// finite. On the bit patterns without their sign, whose order is that of
// the magnitudes, so that the compiler vectorises the loop.
inline float peakOf(const float* v, size_t n)
{
    uint32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, &v[i], sizeof b);
        b &= 0x7FFFFFFFu;
        most = b > most ? b : most;
    }
    float peak;
    std::memcpy(&peak, &most, sizeof peak);
    return peak;
}

// The index of the first sample that is not finite; n when every one is.
inline size_t firstNonFinite(const float* v, size_t n)
{
    size_t i = 0;
    while (i < n && std::isfinite(v[i]))
        ++i;
    return i;
}

}  // namespace morvek::host
