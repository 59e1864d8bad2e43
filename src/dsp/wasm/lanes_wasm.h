// The 4-lane policy's lane moves (four_lanes.h) in WebAssembly's 128-bit
// SIMD, and the arithmetic the chain runs in there.
//
// WebAssembly has no flush-to-zero: its floats keep subnormal numbers, and
// it has no control register to change that. The native builds run the
// chain with subnormal results flushed to zero and subnormal operands read
// as zero (x86's FTZ and DAZ, aarch64's FZ), and a decaying tail passes
// through subnormal values, so the same arithmetic here would give other
// bits. Here the lanes are a type of their own, Flushed4, whose every
// operation flushes its result as x86 does; the values that enter the chain
// from outside (input samples, coefficients, filter states, the envelope)
// are flushed as they are read, so no operation ever sees a subnormal
// operand and DAZ has nothing left to do. That is the block process's
// flushing path; most parts of a block run on WebAssembly's own arithmetic
// instead (Plain4), watched, where nothing comes near the tiny range
// (block_wasm.cpp).
//
// Where x86 decides that a result is tiny: after rounding, as if the
// exponent were unbounded. A result is flushed when the exact value, rounded
// to 24 bits with an unbounded exponent, lies below 2^-126. For a sum or a
// difference that is the same as the rounded result lying below 2^-126
// (both operands are multiples of 2^-149, so a sum that small is exact). A
// product whose exact value lies in [2^-126 (1 - 2^-24), 2^-126 (1 - 2^-25))
// rounds to 2^-126 here but is flushed on x86: a product that comes out
// as 2^-126 or smaller is decided on its exact value, the product of the
// two operands in double precision (exact: 48 bits of 53). The chain
// divides nowhere but in the tanh, which gets the same bits with subnormals
// kept as with them flushed for every input the chain can give it (the
// tests run every float through both modes natively); it runs unchanged.
#pragma once

#include <wasm_simd128.h>

#include <cstdint>
#include <type_traits>

#include "../stages.h"

#ifndef __wasm_simd128__
#error "the WebAssembly block process needs 128-bit SIMD (-msimd128)"
#endif

namespace morvek {

// Four lanes of floats whose every operation flushes as x86 does.
struct Flushed4 {
    v128_t v;
};

namespace flush {

// The exact products below this are flushed: the largest value that rounds
// (24 bits, unbounded exponent) to below 2^-126 lies just under it, and a
// value exactly on it rounds (to even) to 2^-126.
constexpr double kTinyProduct = 0x1.0p-126 * (1.0 - 0x1.0p-25);

// Lanes whose magnitude is below 2^-126 (the subnormal ones and zeros) as
// zeros of their sign.
// The benchmark's copies, to time what the flush costs, run the flushing
// path on every part (MORVEK_WASM_BENCH_PATH), one of them with these
// operations not flushing (MORVEK_WASM_UNFLUSHED); never a module anything
// ships.
inline v128_t belowNormal(v128_t r)
{
#ifdef MORVEK_WASM_UNFLUSHED
    return r;
#endif
    const v128_t magnitude = wasm_v128_and(r, wasm_i32x4_splat(0x7fffffff));
    const v128_t tiny = wasm_u32x4_lt(magnitude, wasm_i32x4_splat(0x00800000));
    return wasm_v128_andnot(r, wasm_u32x4_shr(tiny, 1));
}

// The rare products that come out as 2^-126 or smaller and not 0: each
// lane decided on its exact product.
__attribute__((noinline, cold)) inline v128_t tinyProducts(v128_t a, v128_t b, v128_t r)
{
    const v128_t low = wasm_f64x2_mul(wasm_f64x2_promote_low_f32x4(a), wasm_f64x2_promote_low_f32x4(b));
    const v128_t ah = wasm_i32x4_shuffle(a, a, 2, 3, 2, 3);
    const v128_t bh = wasm_i32x4_shuffle(b, b, 2, 3, 2, 3);
    const v128_t high = wasm_f64x2_mul(wasm_f64x2_promote_low_f32x4(ah), wasm_f64x2_promote_low_f32x4(bh));
    const v128_t limit = wasm_f64x2_splat(kTinyProduct);
    const v128_t tinyLow = wasm_f64x2_lt(wasm_f64x2_abs(low), limit);
    const v128_t tinyHigh = wasm_f64x2_lt(wasm_f64x2_abs(high), limit);
    const v128_t tiny = wasm_i32x4_shuffle(tinyLow, tinyHigh, 0, 2, 4, 6);
    return wasm_v128_andnot(r, wasm_u32x4_shr(tiny, 1));
}

inline v128_t product(v128_t a, v128_t b)
{
    const v128_t r = wasm_f32x4_mul(a, b);
#ifdef MORVEK_WASM_UNFLUSHED
    return r;
#endif
    // Lanes in (0, 2^-126] by magnitude: bits - 1 below 2^-126's bits.
    const v128_t magnitude = wasm_v128_and(r, wasm_i32x4_splat(0x7fffffff));
    const v128_t near = wasm_u32x4_lt(wasm_i32x4_sub(magnitude, wasm_i32x4_splat(1)), wasm_i32x4_splat(0x00800000));
    if (__builtin_expect(wasm_v128_any_true(near), 0))
        return tinyProducts(a, b, r);
    return r;
}

}  // namespace flush

inline Flushed4 operator*(Flushed4 a, Flushed4 b)
{
    return {flush::product(a.v, b.v)};
}
inline Flushed4 operator*(Flushed4 a, float b)
{
    return {flush::product(a.v, wasm_f32x4_splat(b))};
}
inline Flushed4 operator*(float a, Flushed4 b)
{
    return {flush::product(wasm_f32x4_splat(a), b.v)};
}
inline Flushed4 operator+(Flushed4 a, Flushed4 b)
{
    return {flush::belowNormal(wasm_f32x4_add(a.v, b.v))};
}
inline Flushed4 operator+(Flushed4 a, float b)
{
    return {flush::belowNormal(wasm_f32x4_add(a.v, wasm_f32x4_splat(b)))};
}
inline Flushed4 operator-(Flushed4 a, Flushed4 b)
{
    return {flush::belowNormal(wasm_f32x4_sub(a.v, b.v))};
}
inline Flushed4 operator-(float a, Flushed4 b)
{
    return {flush::belowNormal(wasm_f32x4_sub(wasm_f32x4_splat(a), b.v))};
}

// One float with the same arithmetic: lane 0 of Flushed4's. The envelope
// follower's type.
struct Flushed1 {
    float f = 0.0f;
    Flushed1() = default;
    Flushed1(float x) : f(x) {}
    static Flushed1 of(Flushed4 x) { return Flushed1(wasm_f32x4_extract_lane(x.v, 0)); }
    Flushed4 four() const { return {wasm_f32x4_splat(f)}; }
};
inline Flushed1 operator*(Flushed1 a, float b)
{
    return Flushed1::of(a.four() * b);
}
inline Flushed1 operator+(Flushed1 a, Flushed1 b)
{
    return Flushed1::of(a.four() + b.four());
}
inline Flushed1 operator-(Flushed1 a, Flushed1 b)
{
    return Flushed1::of(a.four() - b.four());
}
// The comparisons of stages.h's follower.
inline bool operator>(float a, Flushed1 b)
{
    return a > b.f;
}
inline bool operator<(float a, Flushed1 b)
{
    return a < b.f;
}

// The stages' forms for these lanes (stages.h): the magnitude, and the
// admission (NaN to silence, the clamps).
inline Flushed4 magnitude(Flushed4 x)
{
    return {wasm_v128_and(x.v, wasm_i32x4_splat(0x7fffffff))};
}

template <class Caps>
inline Flushed4 admitLanes(Flushed4 x)
{
    const Flushed4 y = Caps::below(Caps::above(x, kInputLimit), -kInputLimit);
    return {wasm_v128_and(y.v, wasm_f32x4_eq(x.v, x.v))};
}

// The lanes as WebAssembly's v128 and back: the flushing ones, and GCC's
// plain vectors, whose operations are WebAssembly's own (no flush).
typedef float Plain4 __attribute__((vector_size(16)));
inline v128_t bitsOf(Flushed4 x)
{
    return x.v;
}
inline v128_t bitsOf(Plain4 x)
{
    return v128_t(x);
}
template <class V>
inline V lanesOf(v128_t x)
{
    if constexpr (std::is_same_v<V, Flushed4>)
        return {x};
    else
        return V(x);
}

// The lane moves and clamps for lanes V (Flushed4 or Plain4).
template <class V4>
struct WasmLanesOf {
    typedef V4 V;
    typedef int32_t M __attribute__((vector_size(16)));

    // pmin and pmax are exactly the C ternaries b < a ? b : a and
    // a < b ? b : a, NaN and zeros of either sign included: PlainCaps'
    // selects (min and max would propagate NaN and order -0 below +0).
    static V above(V y, float hi) { return lanesOf<V>(wasm_f32x4_pmin(bitsOf(y), wasm_f32x4_splat(hi))); }
    static V below(V y, float lo) { return lanesOf<V>(wasm_f32x4_pmax(bitsOf(y), wasm_f32x4_splat(lo))); }

    template <int e>
    static V enter(V turbo, const float* fresh, V y)
    {
        // turbo's lane e, then y's lanes 1 and 2 (lane 1 is replaced).
        const v128_t t = wasm_i32x4_shuffle(bitsOf(turbo), bitsOf(y), e, e, 5, 6);
        return lanesOf<V>(wasm_f32x4_replace_lane(t, 1, *fresh));
    }

    template <int l>
    static V column(V a, V b, V c, V d)
    {
        static_assert(l == 0 || l == 3, "the process reads the first and the last lane");
        const v128_t ab = wasm_i32x4_shuffle(bitsOf(a), bitsOf(b), l, l + 4, l, l + 4);
        const v128_t cd = wasm_i32x4_shuffle(bitsOf(c), bitsOf(d), l, l + 4, l, l + 4);
        return lanesOf<V>(wasm_i32x4_shuffle(ab, cd, 0, 1, 4, 5));
    }
};

struct WasmLanes : WasmLanesOf<Flushed4> {
    // What enters the chain from outside: subnormal values read as zeros
    // of their sign.
    static V entering(V x) { return {flush::belowNormal(x.v)}; }
};
typedef WasmLanesOf<Plain4> WasmPlainLanes;

}  // namespace morvek
