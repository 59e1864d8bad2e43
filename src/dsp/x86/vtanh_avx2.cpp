// The AVX2 kernels of the vector tanh (see tanh_lanes.h for the algorithm).
// The 8-lane helpers return AVX vectors by value; they are always inlined
// into the AVX2 kernels, so no call ever crosses the ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <cstring>

#include "../vtanh.h"
#include "../vtanh_run.h"

namespace morvek {

using tanh_lanes::tanhLanes;
using tanh_lanes::Vec;

__attribute__((target("avx2"))) void tanhBlockAvx2(const float* in, float* out, size_t n)
{
    tanhRun<8>(in, out, n);
}

// Vectors of both channels from offset i: 2K independent dependency chains
// (K = 1, 2 or 3) for the scheduler to interleave. Written out, not as arrays,
// so that every vector stays in a register.
template <int K>
__attribute__((target("avx2"), always_inline)) inline void tanhPairPass(const float* inL, const float* inR,
                                                                        float* outL, float* outR, size_t i)
{
    typedef Vec<8>::F F;
    typedef Vec<8>::I I;
    F l0, r0, l1{}, r1{}, l2{}, r2{};
    std::memcpy(&l0, inL + i, sizeof l0);
    std::memcpy(&r0, inR + i, sizeof r0);
    if (K >= 2) {
        std::memcpy(&l1, inL + i + 8, sizeof l1);
        std::memcpy(&r1, inR + i + 8, sizeof r1);
    }
    if (K == 3) {
        std::memcpy(&l2, inL + i + 16, sizeof l2);
        std::memcpy(&r2, inR + i + 16, sizeof r2);
    }
    l0 = tanhLanes<F, I>(l0);
    r0 = tanhLanes<F, I>(r0);
    if (K >= 2) {
        l1 = tanhLanes<F, I>(l1);
        r1 = tanhLanes<F, I>(r1);
    }
    if (K == 3) {
        l2 = tanhLanes<F, I>(l2);
        r2 = tanhLanes<F, I>(r2);
    }
    std::memcpy(outL + i, &l0, sizeof l0);
    std::memcpy(outR + i, &r0, sizeof r0);
    if (K >= 2) {
        std::memcpy(outL + i + 8, &l1, sizeof l1);
        std::memcpy(outR + i + 8, &r1, sizeof r1);
    }
    if (K == 3) {
        std::memcpy(outL + i + 16, &l2, sizeof l2);
        std::memcpy(outR + i + 16, &r2, sizeof r2);
    }
}

__attribute__((target("avx2"))) void tanhPairAvx2(const float* inL, const float* inR, float* outL, float* outR, size_t n)
{
    typedef Vec<8>::F F;
    typedef Vec<8>::I I;
    // Three vectors of each channel per pass is the fastest on the machines
    // measured (more only spill registers); what remains goes in passes of
    // two where it can, since one vector per channel overlaps little.
    size_t i = 0;
    for (; n - i >= 40; i += 24)
        tanhPairPass<3>(inL, inR, outL, outR, i);
    if (n - i >= 32) {
        tanhPairPass<2>(inL, inR, outL, outR, i);
        i += 16;
    }
    if (n - i >= 24) {
        tanhPairPass<3>(inL, inR, outL, outR, i);
        i += 24;
    }
    if (n - i >= 16) {
        tanhPairPass<2>(inL, inR, outL, outR, i);
        i += 16;
    }
    for (; n - i >= 8; i += 8)
        tanhPairPass<1>(inL, inR, outL, outR, i);
    if (i < n) {
        // The last vector is partial: masked loads and stores touch only the
        // run's own floats.
        const int32_t m = static_cast<int32_t>(n - i);
        const __m256i within = reinterpret_cast<__m256i>(I{0, 1, 2, 3, 4, 5, 6, 7} < m);
        const F l = tanhLanes<F, I>(reinterpret_cast<F>(_mm256_maskload_ps(inL + i, within)));
        const F r = tanhLanes<F, I>(reinterpret_cast<F>(_mm256_maskload_ps(inR + i, within)));
        _mm256_maskstore_ps(outL + i, within, reinterpret_cast<__m256>(l));
        _mm256_maskstore_ps(outR + i, within, reinterpret_cast<__m256>(r));
    }
}

#if !defined(__APPLE__)  // macOS: asked in dispatch.cpp, outside this AVX2 unit
bool haveAvx2()
{
    // Reads what the processor reported, asking it first where the loader
    // has not run the detection yet (it is then done once).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace morvek
