// The two channels of a frame side by side in the first two lanes of one
// vector (the other lanes carry zeros), and the per-sample steps of the chain
// on them. Every lane computes exactly the scalar operations, so each channel
// gets the bits it would get alone. Shared by both block processes.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>

#include "chain.h"

namespace morvek {

typedef float Lanes __attribute__((vector_size(16)));

inline Lanes pairOf(float left, float right)
{
    return Lanes{left, right, 0.0f, 0.0f};
}

// What enters the chain: NaN becomes silence, anything beyond the limit is
// clamped to it; every sample within the limit passes unchanged.
template <class V>
inline V admitLanes(V x)
{
    V y = x > kInputLimit ? V{} + kInputLimit : x;
    y = x < -kInputLimit ? V{} - kInputLimit : y;
    return x == x ? y : V{};
}

// The magnitude of a sample, or of every lane of a vector.
inline float magnitude(float x)
{
    return fabsf(x);
}
template <class V>
inline V magnitude(V x)
{
    typedef int32_t I __attribute__((vector_size(sizeof(V))));
    return reinterpret_cast<V>(reinterpret_cast<I>(x) & 0x7fffffff);
}

// The level the envelope follows: the mean absolute level of an admitted
// left and right sample (or of many frames' samples, lane by lane).
template <class T>
inline T levelOf(T left, T right)
{
    return 0.5f * (magnitude(left) + magnitude(right));
}

// One frame of the envelope follower: the level smoothed by 0.001 per frame
// and kept within [0, 1]. The envelope and the level are in the first lanes.
inline __m128 followLanes(__m128 env, __m128 level)
{
    env = _mm_add_ss(env, _mm_mul_ss(_mm_sub_ss(level, env), _mm_set_ss(0.001f)));
    // env < 0 ? 0 : env, then env > 1 ? 1 : env, as max and min order them.
    env = _mm_max_ss(_mm_setzero_ps(), env);
    return _mm_min_ss(_mm_set_ss(1.0f), env);
}

inline float follow(float env, float level)
{
    return _mm_cvtss_f32(followLanes(_mm_set_ss(env), _mm_set_ss(level)));
}

inline float follow(float env, Lanes admitted)
{
    return follow(env, levelOf(admitted[0], admitted[1]));
}

// The amounts the envelope sets: the shaper's drive, the turbo peak's share
// and the output gain (for one frame, or for many frames lane by lane).
template <class T>
struct AmountsOf {
    T drive, blend, gain;
};
typedef AmountsOf<float> Amounts;

template <class T>
inline AmountsOf<T> amountsFor(T env)
{
    return {(env * 6.0f + 1.0f) + (env * env) * 4.0f, 0.7f * env, env * 0.8f + 1.0f};
}

// The waveshaper: an asymmetric polynomial of x * drive, clamped to [-1, 1].
// drive is one value for every lane, or a value per lane.
template <class V, class D>
inline V shapeLanes(V x, D drive)
{
    const V a = x * drive;
    const V a2 = a * a;
    const V a3 = a2 * a;
    const V a5 = a3 * a2;
    V y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    y = y > 1.0f ? V{} + 1.0f : y;
    y = y < -1.0f ? V{} - 1.0f : y;
    return y;
}

// The turbo peak's output blended with its shaped input, then the gain and
// the clipper's fixed 0.8 in front of the tanh.
template <class V, class S>
inline V mixTurbo(V turbo, V shaped, S blend, S gain)
{
    V v = turbo * blend + (1.0f - blend) * shaped;
    v = v * gain;
    v = v * 0.8f;
    return v;
}

}  // namespace morvek
