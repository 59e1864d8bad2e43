// The chain's per-sample stages, the same in every block process and on
// every processor: the admission of the input, the level and the envelope
// follower, the amounts the envelope sets, the waveshaper and the turbo
// blend. Each is written once for a sample or for a vector of lanes; every
// lane computes exactly the scalar operations, so each sample gets the bits
// it would get alone.
#pragma once

#include <cmath>
#include <cstdint>

#include "chain.h"

namespace morvek {

typedef float Lanes __attribute__((vector_size(16)));

// Two samples in the first lanes of a vector, the rest 0: how the plain
// shape() of chain.h runs the shaper on one sample.
inline Lanes pairOf(float left, float right)
{
    return Lanes{left, right, 0.0f, 0.0f};
}

// y > hi ? hi : y and y < lo ? lo : y, for a sample or lane by lane. A
// block process's lane policy may bring its own forms of these two, with the
// same bits in every case (NaN included), as the Caps parameter below.
struct PlainCaps {
    template <class V>
    static V above(V y, float hi)
    {
        return y > hi ? V{} + hi : y;
    }
    template <class V>
    static V below(V y, float lo)
    {
        return y < lo ? V{} + lo : y;
    }
};

// What enters the chain: NaN becomes silence, anything beyond the limit is
// clamped to it; every sample within the limit passes unchanged.
template <class Caps = PlainCaps, class V>
inline V admitLanes(V x)
{
    const V y = Caps::below(Caps::above(x, kInputLimit), -kInputLimit);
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
// and kept within [0, 1]. The comparisons are those of x86's scalar max and
// min (the second operand wherever the first is not beyond it), which x86
// compilers emit for them; every processor gets the same bits.
// T is float, or a type with a float's operations (the WebAssembly lanes'
// flushing float).
template <class T>
inline T follow(T env, T level)
{
    env = env + (level - env) * 0.001f;
    env = 0.0f > env ? 0.0f : env;
    return 1.0f < env ? 1.0f : env;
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
template <class Caps = PlainCaps, class V, class D>
inline V shapeLanes(V x, D drive)
{
    const V a = x * drive;
    const V a2 = a * a;
    const V a3 = a2 * a;
    const V a5 = a3 * a2;
    const V y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    return Caps::below(Caps::above(y, 1.0f), -1.0f);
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
