// The block process for processors with AVX2: the eight sections of a frame
// in the eight lanes of one vector, as a wavefront. At step s the first
// peaks take frame s, the second peaks frame s-1 (the first peaks' output of
// the step before), the third frame s-2, and the turbo peaks frame s-5 (the
// third peaks' output, shaped, after waiting long enough for the shaper),
// each channel in its own lane. Every lane computes exactly the scalar
// section's operations, so the bits are those of one frame at a time; only
// the order in which independent work is done changes. Steps whose lanes
// would run ahead of the block's first or past its last frame keep those
// lanes' states untouched.
#include <immintrin.h>

#include <cmath>

#include "chain.h"
#include "pair.h"
#include "paths.h"
#include "vtanh.h"

// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

// Every function of this unit is compiled for AVX2; it only runs where the
// processor has it.
#define AVX2 __attribute__((target("avx2")))

namespace morvek {

namespace {

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));
typedef Lanes V4;

constexpr int32_t kTurboDelay = 5;  // frames the turbo lanes run behind the input
constexpr int32_t kRing = 8;        // a power of two above kTurboDelay
constexpr int32_t kChunk = 256;     // frames clipped at once

// What a block's wavefront keeps between steps, apart from its recurrent
// state: the envelope's amounts per frame until the later sections reach that
// frame, the shaped values until the turbo lanes take them, and the clipper's
// inputs until a chunk of them is complete.
struct Delays {
    float drive[kRing] = {}, blend[kRing] = {}, gain[kRing] = {};
    V4 shaped[kRing] = {};
    float clipL[2 * kChunk], clipR[2 * kChunk];
};

struct Coefficients {
    V8 b0, b1, b2, a1, a2;
};

// The recurrent state, passed by value through each step so that it stays in
// registers.
struct State {
    V8 z1, z2;  // the eight sections' states
    V8 y;       // the eight sections' last outputs
    float env;
};

// One step: frame s enters, frame s-5 leaves for the clipper. At the block's
// edges (kEdge) lanes whose frame lies outside the block keep their state.
template <bool kEdge>
AVX2 __attribute__((always_inline)) inline State step(State st, const Coefficients& k, Delays& d, int32_t s,
                                                 int32_t n, const float* inL, const float* inR)
{
    // The envelope and the first peaks' input: frame s.
    V4 x0{};
    if (!kEdge || s < n) {
        x0 = admitLanes(pairOf(inL[s], inR[s]));
        st.env = follow(st.env, x0);
        const Amounts a = amountsFor(st.env);
        const int32_t r = s & (kRing - 1);
        d.drive[r] = a.drive;
        d.blend[r] = a.blend;
        d.gain[r] = a.gain;
    }

    // The turbo peaks' input: frame s-5, shaped three steps ago.
    const V4 shaped = d.shaped[(s - kTurboDelay) & (kRing - 1)];

    // Lanes 0-1 the new frame, 2-5 the first and second peaks' outputs moved
    // one section on, 6-7 the turbo input.
    const __m256i moveOn = _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 0, 1);
    const __m256 carried = _mm256_permutevar8x32_ps(reinterpret_cast<__m256>(st.y), moveOn);
    const __m256 edges = _mm256_set_m128(
        _mm_movelh_ps(reinterpret_cast<__m128>(shaped), reinterpret_cast<__m128>(shaped)),
        reinterpret_cast<__m128>(x0));
    const V8 x = reinterpret_cast<V8>(_mm256_blend_ps(carried, edges, 0xC3));

    const V8 y = k.b0 * x + st.z1;
    const V8 z1 = (k.b1 * x - k.a1 * y) + st.z2;
    const V8 z2 = k.b2 * x - k.a2 * y;
    if (kEdge) {
        const int32_t p1 = s < n ? -1 : 0;
        const int32_t p2 = s >= 1 && s <= n ? -1 : 0;
        const int32_t p3 = s >= 2 && s <= n + 1 ? -1 : 0;
        const int32_t t = s >= kTurboDelay && s < n + kTurboDelay ? -1 : 0;
        const M8 live{p1, p1, p2, p2, p3, p3, t, t};
        st.z1 = live ? z1 : st.z1;
        st.z2 = live ? z2 : st.z2;
    } else {
        st.z1 = z1;
        st.z2 = z2;
    }
    st.y = y;

    const V4 upper = reinterpret_cast<V4>(_mm256_extractf128_ps(reinterpret_cast<__m256>(y), 1));
    // The third peaks' output, frame s-2: shaped with that frame's drive.
    if (!kEdge || (s >= 2 && s <= n + 1)) {
        const int32_t f = s - 2;
        d.shaped[f & (kRing - 1)] = shapeLanes(upper, d.drive[f & (kRing - 1)]);
    }
    // The turbo peaks' output, frame s-5: blend and gain, into the clipper.
    if (!kEdge || (s >= kTurboDelay && s < n + kTurboDelay)) {
        const int32_t f = s - kTurboDelay;
        const int32_t r = f & (kRing - 1);
        const V4 t = reinterpret_cast<V4>(
            _mm_movehl_ps(reinterpret_cast<__m128>(upper), reinterpret_cast<__m128>(upper)));
        V4 v = t * d.blend[r] + (1.0f - d.blend[r]) * shaped;
        v = v * d.gain[r];
        v = v * 0.8f;
        d.clipL[f & (2 * kChunk - 1)] = v[0];
        d.clipR[f & (2 * kChunk - 1)] = v[1];
    }
    return st;
}

// Runs the clipper over frames [from, to), which lie within one aligned
// chunk of the two-chunk buffers.
AVX2 void clip(Delays& d, int32_t from, int32_t to, float* outL, float* outR)
{
    if (to <= from)
        return;
    const int32_t at = from & (2 * kChunk - 1);
    tanhBlockAvx2(d.clipL + at, outL + from, static_cast<size_t>(to - from));
    tanhBlockAvx2(d.clipR + at, outR + from, static_cast<size_t>(to - from));
}

AVX2 void run(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];

    const Biquad* sec[8] = {&c.p1L, &c.p1R, &c.p2L, &c.p2R, &c.p3L, &c.p3R, &c.turboL, &c.turboR};
    Coefficients k;
    State st{};
    for (int j = 0; j < 8; ++j) {
        k.b0[j] = sec[j]->b0;
        k.b1[j] = sec[j]->b1;
        k.b2[j] = sec[j]->b2;
        k.a1[j] = sec[j]->a1;
        k.a2[j] = sec[j]->a2;
        st.z1[j] = sec[j]->z1;
        st.z2[j] = sec[j]->z2;
    }
    st.env = c.envFollower;
    Delays d;

    // Frames leave the wavefront kTurboDelay steps after they enter; each
    // complete chunk goes through the clipper at once.
    const int32_t fill = n < kTurboDelay ? n : kTurboDelay;
    int32_t s = 0;
    for (; s < fill; ++s)
        st = step<true>(st, k, d, s, n, inL, inR);
    int32_t clipped = 0;
    while (s < n) {
        const int32_t chunkEnd = clipped + kChunk + kTurboDelay;  // the step completing the chunk
        const int32_t stop = chunkEnd < n ? chunkEnd : n;
        for (; s < stop; ++s)
            st = step<false>(st, k, d, s, n, inL, inR);
        if (s == chunkEnd) {
            clip(d, clipped, clipped + kChunk, outL, outR);
            clipped += kChunk;
        }
    }
    for (; s < n + kTurboDelay; ++s) {
        st = step<true>(st, k, d, s, n, inL, inR);
        if (s - kTurboDelay + 1 == clipped + kChunk) {
            clip(d, clipped, clipped + kChunk, outL, outR);
            clipped += kChunk;
        }
    }
    clip(d, clipped, n, outL, outR);

    c.envFollower = st.env;
    Biquad* dst[8] = {&c.p1L, &c.p1R, &c.p2L, &c.p2R, &c.p3L, &c.p3R, &c.turboL, &c.turboR};
    for (int j = 0; j < 8; ++j) {
        dst[j]->z1 = st.z1[j];
        dst[j]->z2 = st.z2[j];
    }
}

}  // namespace

AVX2 void processWavefront(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    run(c, n, in, out);
}

}  // namespace morvek
