// A vector evaluation of the classic fdlibm single-precision tanh (s_tanhf.c)
// and of the part of its expm1f (s_expm1f.c) that tanh reaches: the same
// operations in the same order, with no fused multiply-add, in every lane.
// glibc 2.36's tanhf is that algorithm, so the results are the same bits
// (proved over all 2^32 inputs by the tests). Where a C library computes
// tanhf otherwise, this unit defines the result, the same on every platform.
//
// Branches become selects: each lane computes every path it might take and
// keeps the one fdlibm would have taken; paths that give the same bits as
// another on every input they are taken for are folded into it. Every
// operation is defined in every lane, also in the lanes whose result is
// selected away (infinities, NaNs, |x| >= 22): those lanes reduce 0, so that
// the reduction's conversion to an integer is within range, and the exponent
// arithmetic is done in unsigned integers, which wrap where fdlibm's signed
// ones would shift a negative number or overflow.
//
// The functions are written for GCC vectors of floats F and of int32_t I, and
// equally for a single float and int32_t: a lane at a time, as the tests run
// them under the sanitizers.
#pragma once

#include <cstdint>
#include <type_traits>

#ifdef __FAST_MATH__
#error "the vector tanh must not be compiled with fast-math"
#endif

namespace morvek {

namespace tanh_lanes {

template <int N>
struct Vec {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
};

template <class F, class I>
__attribute__((always_inline)) inline F asFloat(I v)
{
    return __builtin_bit_cast(F, v);
}
template <class I, class F>
__attribute__((always_inline)) inline I asInt(F v)
{
    return __builtin_bit_cast(I, v);
}

// The unsigned integers of I's width: a vector of uint32_t, or one.
template <class I>
struct UnsignedOf {
    typedef uint32_t T __attribute__((vector_size(sizeof(I))));
};
template <>
struct UnsignedOf<int32_t> {
    typedef uint32_t T;
};

// Each lane of v converted to To (truncated toward zero, for floats to
// integers), as the C cast of one lane does.
template <class To, class From>
__attribute__((always_inline)) inline To converted(From v)
{
    if constexpr (std::is_arithmetic_v<From>)
        return static_cast<To>(v);
    else
        return __builtin_convertvector(v, To);
}

// A comparison's result as a mask of I: all ones where it holds. Vector
// comparisons give that already; a single one gives a bool.
template <class I, class C>
__attribute__((always_inline)) inline I maskOf(C c)
{
    if constexpr (std::is_same_v<C, bool>)
        return -static_cast<I>(c);
    else
        return c;
}

// expm1f(u) for the arguments tanhf passes it: u = 2|x| for 1 <= |x| < 22,
// that is [2, 44), and u = -2|x| for |x| < 1, that is (-2, -0]; and 0 in
// the lanes whose |x| is 22 or more or NaN, whose result is not kept. In that
// domain fdlibm takes none of its early returns for huge or non-finite
// arguments, and never the k = 1 branch (positive arguments are >= 2).
//
// fdlibm reduces the argument three ways: not at all for |u| <= ln2/2
// (k = 0), by one ln2 for |u| < 1.5*ln2 (k = +-1), and by k = (int)(invln2*u
// +- 0.5) ln2 otherwise; below 2^-25 it returns u itself. Over this domain
// the last form gives the first two's k, hi and lo to the bit (k*ln2_hi and
// k*ln2_lo are exact for k = 0 and -1), and for |u| < 2^-25 the k = 0 result
// is u: so every lane takes the last form. The tests prove it for every
// float input.
template <class F, class I>
__attribute__((always_inline)) inline F expm1Lanes(F u)
{
    typedef typename UnsignedOf<I>::T U;
    const float ln2_hi = 6.9313812256e-01f;  // 0x3f317180
    const float ln2_lo = 9.0580006145e-06f;  // 0x3717f7d1
    const float invln2 = 1.4426950216e+00f;  // 0x3fb8aa3b
    const float Q1 = -3.3333335072e-02f;     // 0xbd088889
    const float Q2 = 1.5873016091e-03f;      // 0x3ad00d01
    const float Q3 = -7.9365076090e-05f;     // 0xb8a670cd
    const float Q4 = 4.0082177293e-06f;      // 0x36867e54
    const float Q5 = -2.0109921195e-07f;     // 0xb457edbb

    // Argument reduction: u = k*ln2 + hi - lo, x = hi - lo, c the error.
    // Over the domain k lies in [-3, 63].
    const I sign = asInt<I>(u) & static_cast<int32_t>(0x80000000u);
    const F half = asFloat<F>(asInt<I>(F{} + 0.5f) | sign);  // 0.5 with u's sign
    const I k = converted<I>(invln2 * u + half);
    const F tk = converted<F>(k);
    const F hi = u - tk * ln2_hi;
    const F lo = tk * ln2_lo;
    const F xr = hi - lo;
    const F c = (hi - xr) - lo;

    // x is now in the primary range.
    const F hfx = 0.5f * xr;
    const F hxs = xr * hfx;
    const F r1 = 1.0f + hxs * (Q1 + hxs * (Q2 + hxs * (Q3 + hxs * (Q4 + hxs * Q5))));
    const F t = 3.0f - r1 * hfx;
    F e = hxs * ((r1 - t) / (6.0f - xr * t));
    const F resultK0 = xr - (xr * e - hxs);

    e = (xr * (e - c) - c);
    e = e - hxs;
    const F resultKm1 = 0.5f * (xr - e) - 0.5f;
    // 2^k as an addition to an exponent field, and 2^-k: the bits of
    // fdlibm's signed arithmetic, wrapping where that would overflow.
    const U kShifted = asInt<U>(k) << 23;
    const F pow = asFloat<F>((0x7fu - asInt<U>(k)) << 23);  // 2^-k
    const F d = e - xr;
    //   k <= -2 or k > 56: y = 1 - (e - x), scaled by 2^k, minus 1.
    const F resultFar = asFloat<F>(asInt<U>(1.0f - d) + kShifted) - 1.0f;
    //   2 <= k < 23: t = 1 - 2^-k (exact), y = t - (e - x), scaled by 2^k.
    const F resultMid = asFloat<F>(asInt<U>((1.0f - pow) - d) + kShifted);
    //   23 <= k <= 56: y = (x - (e + 2^-k)) + 1, scaled by 2^k.
    const F resultHigh = asFloat<F>(asInt<U>((xr - (e + pow)) + 1.0f) + kShifted);

    F r = (k <= -2 || k > 56) ? resultFar : (k < 23 ? resultMid : resultHigh);
    r = k == -1 ? resultKm1 : r;
    r = k == 0 ? resultK0 : r;
    return r;
}

// tanhf(x). fdlibm's path for |x| < 2^-55 (x * (1 + x)) gives x, and so does
// the |x| < 1 path here, for the same inputs: it is not taken separately.
// Infinities reach the |x| >= 22 path and give +-1, as fdlibm's 1/x +- 1
// does; a NaN gives its own quiet NaN (fdlibm's 1/x +- 1 does too), which
// x + x gives without a division.
template <class F, class I>
__attribute__((always_inline)) inline F tanhLanes(F x)
{
    const I jx = asInt<I>(x);
    const I ix = jx & 0x7fffffff;
    // |x| >= 22, infinities and NaNs: their result is +-1 or x + x, whatever
    // expm1 gives. It is given 0 there, so that its reduction's integer is
    // within range.
    const I beyond = maskOf<I>(ix >= 0x41b00000);
    const F ax = asFloat<F>(ix & ~beyond);

    // |x| >= 1: 1 - 2/(expm1(2|x|) + 2); below: -t/(t + 2), t = expm1(-2|x|).
    // Each lane divides its own numerator: one division serves both.
    const I large = maskOf<I>(ix >= 0x3f800000);
    const I smallSign = ~large & static_cast<int32_t>(0x80000000u);
    const F u = asFloat<F>(asInt<I>(2.0f * ax) ^ smallSign);  // 2|x| or -2|x|
    const F t = expm1Lanes<F, I>(u);
    const F q = (large ? F{} + 2.0f : -t) / (t + 2.0f);
    F z = large ? 1.0f - q : q;
    z = beyond ? F{} + (1.0f - 1.0e-30f) : z;  // |x| >= 22: 1
    const F r = asFloat<F>(asInt<I>(z) | (jx & static_cast<int32_t>(0x80000000u)));  // x's sign
    return ix > 0x7f800000 ? x + x : r;
}

}  // namespace tanh_lanes

}  // namespace morvek
