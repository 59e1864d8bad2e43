// A run of floats through the vector tanh, N lanes at a time; included by
// each processor's kernels, compiled for its vector unit.
#pragma once

#include <cstddef>
#include <cstring>

#include "tanh_lanes.h"

namespace morvek {

template <int N>
__attribute__((always_inline)) inline void tanhRun(const float* in, float* out, size_t n)
{
    typedef typename tanh_lanes::Vec<N>::F F;
    typedef typename tanh_lanes::Vec<N>::I I;
    size_t i = 0;
    // Three vectors per pass: their dependency chains are independent, and
    // the scheduler interleaves them.
    for (; i + 3 * N <= n; i += 3 * N) {
        F x0, x1, x2;
        std::memcpy(&x0, in + i, sizeof x0);
        std::memcpy(&x1, in + i + N, sizeof x1);
        std::memcpy(&x2, in + i + 2 * N, sizeof x2);
        const F y0 = tanh_lanes::tanhLanes<F, I>(x0);
        const F y1 = tanh_lanes::tanhLanes<F, I>(x1);
        const F y2 = tanh_lanes::tanhLanes<F, I>(x2);
        std::memcpy(out + i, &y0, sizeof y0);
        std::memcpy(out + i + N, &y1, sizeof y1);
        std::memcpy(out + i + 2 * N, &y2, sizeof y2);
    }
    for (; i + N <= n; i += N) {
        F x;
        std::memcpy(&x, in + i, sizeof x);
        const F y = tanh_lanes::tanhLanes<F, I>(x);
        std::memcpy(out + i, &y, sizeof y);
    }
    if (i < n) {
        F x{};
        std::memcpy(&x, in + i, (n - i) * sizeof(float));
        const F y = tanh_lanes::tanhLanes<F, I>(x);
        std::memcpy(out + i, &y, (n - i) * sizeof(float));
    }
}

}  // namespace morvek
