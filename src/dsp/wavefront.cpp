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
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cmath>

#include "chain.h"
#include "paths.h"
#include "vtanh.h"

// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvek {

namespace {

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

constexpr int32_t kTurboDelay = 5;  // frames the turbo lanes run behind the input
constexpr int32_t kRing = 8;        // a power of two above kTurboDelay
constexpr int32_t kChunk = 256;     // frames clipped at once

inline V4 admitPair(V4 x)
{
    V4 y = x > kInputLimit ? V4{} + kInputLimit : x;
    y = x < -kInputLimit ? V4{} - kInputLimit : y;
    return x == x ? y : V4{};
}

inline V4 shapePair(V4 x, float drive)
{
    const V4 a = x * drive;
    const V4 a2 = a * a;
    const V4 a3 = a2 * a;
    const V4 a5 = a3 * a2;
    V4 y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    y = y > 1.0f ? V4{} + 1.0f : y;
    y = y < -1.0f ? V4{} - 1.0f : y;
    return y;
}

class Wavefront {
public:
    Wavefront(Chain& c, int32_t n, const float* const in[], float* const out[])
        : c_(c), n_(n), inL_(in[0]), inR_(in[1]), outL_(out[0]), outR_(out[1]), env_(c.envFollower)
    {
        const Biquad* s[8] = {&c.p1L, &c.p1R, &c.p2L, &c.p2R, &c.p3L, &c.p3R, &c.turboL, &c.turboR};
        for (int k = 0; k < 8; ++k) {
            b0_[k] = s[k]->b0;
            b1_[k] = s[k]->b1;
            b2_[k] = s[k]->b2;
            a1_[k] = s[k]->a1;
            a2_[k] = s[k]->a2;
            z1_[k] = s[k]->z1;
            z2_[k] = s[k]->z2;
        }
    }

    void run()
    {
        const int32_t fill = n_ < kTurboDelay ? n_ : kTurboDelay;
        int32_t s = 0;
        for (; s < fill; ++s)
            step<true>(s);
        for (; s < n_; ++s)
            step<false>(s);
        for (; s < n_ + kTurboDelay; ++s)
            step<true>(s);
        clip(n_);

        c_.envFollower = env_;
        Biquad* sec[8] = {&c_.p1L, &c_.p1R, &c_.p2L, &c_.p2R, &c_.p3L, &c_.p3R, &c_.turboL, &c_.turboR};
        for (int k = 0; k < 8; ++k) {
            sec[k]->z1 = z1_[k];
            sec[k]->z2 = z2_[k];
        }
    }

private:
    template <bool kEdge>
    __attribute__((always_inline)) void step(int32_t s)
    {
        // The envelope and the first peaks' input: frame s.
        V4 x0{};
        if (!kEdge || s < n_) {
            x0 = admitPair(V4{inL_[s], inR_[s], 0.0f, 0.0f});
            const float level = 0.5f * (fabsf(x0[0]) + fabsf(x0[1]));
            env_ = env_ + (level - env_) * 0.001f;
            if (env_ < 0.0f)
                env_ = 0.0f;
            if (env_ > 1.0f)
                env_ = 1.0f;
            const int32_t r = s & (kRing - 1);
            drive_[r] = (env_ * 6.0f + 1.0f) + (env_ * env_) * 4.0f;
            blend_[r] = 0.7f * env_;
            gain_[r] = env_ * 0.8f + 1.0f;
        }

        // The turbo peaks' input: frame s-5, shaped three steps ago.
        const V4 shaped = shaped_[(s - kTurboDelay) & (kRing - 1)];

        // Lanes 0-1 the new frame, 2-5 the first and second peaks' outputs
        // moved one section on, 6-7 the turbo input.
        const __m256i moveOn = _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 0, 1);
        const __m256 carried = _mm256_permutevar8x32_ps(reinterpret_cast<__m256>(y_), moveOn);
        const __m256 edges = _mm256_set_m128(_mm_movelh_ps(reinterpret_cast<__m128>(shaped),
                                                           reinterpret_cast<__m128>(shaped)),
                                             reinterpret_cast<__m128>(x0));
        const V8 x = reinterpret_cast<V8>(_mm256_blend_ps(carried, edges, 0xC3));

        const V8 y = b0_ * x + z1_;
        const V8 z1 = (b1_ * x - a1_ * y) + z2_;
        const V8 z2 = b2_ * x - a2_ * y;
        if (kEdge) {
            // Lanes whose frame lies outside the block keep their state.
            const int32_t p1 = s < n_ ? -1 : 0;
            const int32_t p2 = s >= 1 && s <= n_ ? -1 : 0;
            const int32_t p3 = s >= 2 && s <= n_ + 1 ? -1 : 0;
            const int32_t t = s >= kTurboDelay && s < n_ + kTurboDelay ? -1 : 0;
            const M8 live{p1, p1, p2, p2, p3, p3, t, t};
            z1_ = live ? z1 : z1_;
            z2_ = live ? z2 : z2_;
        } else {
            z1_ = z1;
            z2_ = z2;
        }
        y_ = y;

        const V4 upper = reinterpret_cast<V4>(_mm256_extractf128_ps(reinterpret_cast<__m256>(y), 1));
        // The third peaks' output, frame s-2: shaped with that frame's drive.
        if (!kEdge || (s >= 2 && s <= n_ + 1)) {
            const int32_t f = s - 2;
            shaped_[f & (kRing - 1)] = shapePair(upper, drive_[f & (kRing - 1)]);
        }
        // The turbo peaks' output, frame s-5: blend, gain, into the clipper.
        if (!kEdge || (s >= kTurboDelay && s < n_ + kTurboDelay)) {
            const int32_t f = s - kTurboDelay;
            const int32_t r = f & (kRing - 1);
            const V4 t = reinterpret_cast<V4>(_mm_movehl_ps(reinterpret_cast<__m128>(upper),
                                                            reinterpret_cast<__m128>(upper)));
            V4 v = t * blend_[r] + (1.0f - blend_[r]) * shaped;
            v = v * gain_[r];
            v = v * 0.8f;
            clipL_[f & (2 * kChunk - 1)] = v[0];
            clipR_[f & (2 * kChunk - 1)] = v[1];
            if ((f + 1) % kChunk == 0)
                clip(f + 1);
        }
    }

    // Runs the clipper over the frames completed since the last time, up to
    // `end`: they lie within one aligned chunk of the two-chunk buffers.
    void clip(int32_t end)
    {
        const int32_t count = end - clipped_;
        if (count > 0) {
            const int32_t at = clipped_ & (2 * kChunk - 1);
            tanhBlockAvx2(clipL_ + at, outL_ + clipped_, static_cast<size_t>(count));
            tanhBlockAvx2(clipR_ + at, outR_ + clipped_, static_cast<size_t>(count));
        }
        clipped_ = end;
    }

    Chain& c_;
    const int32_t n_;
    const float* const inL_;
    const float* const inR_;
    float* const outL_;
    float* const outR_;
    float env_;
    V8 b0_, b1_, b2_, a1_, a2_, z1_, z2_;
    V8 y_{};
    float drive_[kRing] = {}, blend_[kRing] = {}, gain_[kRing] = {};
    V4 shaped_[kRing] = {};
    float clipL_[2 * kChunk], clipR_[2 * kChunk];
    int32_t clipped_ = 0;
};

}  // namespace

void processWavefront(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    Wavefront(c, n, in, out).run();
}

}  // namespace morvek
