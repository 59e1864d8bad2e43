// The two channels of a frame side by side in the first two lanes of one
// vector (the other lanes carry zeros), and the per-sample steps of the chain
// on them. Every lane computes exactly the scalar operations, so each channel
// gets the bits it would get alone. Shared by both block processes.
#pragma once

#include <cmath>

#include "chain.h"

namespace morvek {

typedef float Lanes __attribute__((vector_size(16)));

inline Lanes pairOf(float left, float right)
{
    return Lanes{left, right, 0.0f, 0.0f};
}

// What enters the chain: NaN becomes silence, anything beyond the limit is
// clamped to it; every sample within the limit passes unchanged.
inline Lanes admitLanes(Lanes x)
{
    Lanes y = x > kInputLimit ? Lanes{} + kInputLimit : x;
    y = x < -kInputLimit ? Lanes{} - kInputLimit : y;
    return x == x ? y : Lanes{};
}

// One frame of the envelope follower: the mean absolute level of the
// admitted pair, smoothed by 0.001 per frame and kept within [0, 1].
inline float follow(float env, Lanes admitted)
{
    const float level = 0.5f * (fabsf(admitted[0]) + fabsf(admitted[1]));
    env = env + (level - env) * 0.001f;
    if (env < 0.0f)
        env = 0.0f;
    if (env > 1.0f)
        env = 1.0f;
    return env;
}

// The amounts the envelope sets: the shaper's drive, the turbo peak's share
// and the output gain.
struct Amounts {
    float drive, blend, gain;
};

inline Amounts amountsFor(float env)
{
    return {(env * 6.0f + 1.0f) + (env * env) * 4.0f, 0.7f * env, env * 0.8f + 1.0f};
}

// The waveshaper: an asymmetric polynomial of x * drive, clamped to [-1, 1].
inline Lanes shapeLanes(Lanes x, float drive)
{
    const Lanes a = x * drive;
    const Lanes a2 = a * a;
    const Lanes a3 = a2 * a;
    const Lanes a5 = a3 * a2;
    Lanes y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    y = y > 1.0f ? Lanes{} + 1.0f : y;
    y = y < -1.0f ? Lanes{} - 1.0f : y;
    return y;
}

}  // namespace morvek
