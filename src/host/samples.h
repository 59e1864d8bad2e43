// Finding the sample a check over a run of samples refused (the peaks of
// sample_passes.h tell that one is not finite, not which).
#pragma once

#include <cmath>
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
