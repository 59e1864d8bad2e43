// Checks over runs of samples, fast enough for every sample of a render.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>

namespace morvek::host {

// The index of the first sample that is not finite; n when every one is.
inline size_t firstNonFinite(const float* v, size_t n)
{
    size_t i = 0;
    while (i < n && std::isfinite(v[i]))
        ++i;
    return i;
}

}  // namespace morvek::host
