// A vector evaluation of the classic fdlibm single-precision tanh (s_tanhf.c)
// and of the part of its expm1f (s_expm1f.c) that tanh reaches: the same
// operations in the same order, with no fused multiply-add, in every lane.
// glibc 2.36's tanhf is that algorithm, so the results are the same bits
// (proved over all 2^32 inputs by the tests). Where a C library computes
// tanhf otherwise, this unit defines the result, the same on every platform.
//
// Branches become selects: each lane computes every path it might take and
// keeps the one fdlibm would have taken.
#include "vtanh.h"

#include <cstdint>
#include <cstring>

#ifdef __FAST_MATH__
#error "the vector tanh must not be compiled with fast-math"
#endif

// The 8-lane helpers return AVX vectors by value; they are always inlined
// into the AVX2 kernel, so no call ever crosses the ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvek {

namespace {

template <int N>
struct Vec {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
};

template <class F, class I>
__attribute__((always_inline)) inline F asFloat(I v)
{
    return reinterpret_cast<F>(v);
}
template <class I, class F>
__attribute__((always_inline)) inline I asInt(F v)
{
    return reinterpret_cast<I>(v);
}

// expm1f(x) for the arguments tanhf passes: 2|x| with 1 <= |x| < 22, that is
// [2, 44), and -2|x| with 2^-55 <= |x| < 1, that is (-2, -2^-54]. In that
// domain fdlibm takes none of its early returns for huge or non-finite
// arguments, and never the k = 1 branch (positive arguments are >= 2).
template <class F, class I>
__attribute__((always_inline)) inline F expm1Lanes(F x)
{
    const float ln2_hi = 6.9313812256e-01f;  // 0x3f317180
    const float ln2_lo = 9.0580006145e-06f;  // 0x3717f7d1
    const float invln2 = 1.4426950216e+00f;  // 0x3fb8aa3b
    const float Q1 = -3.3333335072e-02f;     // 0xbd088889
    const float Q2 = 1.5873016091e-03f;      // 0x3ad00d01
    const float Q3 = -7.9365076090e-05f;     // 0xb8a670cd
    const float Q4 = 4.0082177293e-06f;      // 0x36867e54
    const float Q5 = -2.0109921195e-07f;     // 0xb457edbb

    const I bits = asInt<I>(x);
    const I hx = bits & 0x7fffffff;
    const I negative = bits < 0;

    // Argument reduction, |x| > ln2/2: x = k*ln2 + hi - lo.
    //   |x| < 1.5*ln2: k = +-1.
    const F hiNear = negative ? x + ln2_hi : x - ln2_hi;
    const F loNear = negative ? F{} - ln2_lo : F{} + ln2_lo;
    const I kNear = negative ? I{} - 1 : I{} + 1;
    //   otherwise k = (int)(invln2*x +- 0.5).
    const F half = negative ? F{} - 0.5f : F{} + 0.5f;
    const I kFar = __builtin_convertvector(invln2 * x + half, I);
    const F tFar = __builtin_convertvector(kFar, F);
    const F hiFar = x - tFar * ln2_hi;
    const F loFar = tFar * ln2_lo;
    const I near = hx < 0x3F851592;
    const F hi = near ? hiNear : hiFar;
    const F lo = near ? loNear : loFar;
    const F xReduced = hi - lo;
    const F cReduced = (hi - xReduced) - lo;
    //   |x| <= ln2/2: k = 0, no correction.
    const I reduce = hx > 0x3eb17218;
    const I k = reduce ? (near ? kNear : kFar) : I{};
    const F xr = reduce ? xReduced : x;
    const F c = reduce ? cReduced : F{};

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
    const I kShifted = k << 23;  // k added to an exponent field
    //   k <= -2 or k > 56: y = 1 - (e - x), scaled by 2^k, minus 1.
    const F yFar = asFloat<F>(asInt<I>(1.0f - (e - xr)) + kShifted);
    const F resultFar = yFar - 1.0f;
    //   2 <= k < 23: t = 1 - 2^-k (exact), y = t - (e - x), scaled by 2^k.
    const F oneMinusPow = 1.0f - asFloat<F>((0x7f - k) << 23);
    const F resultMid = asFloat<F>(asInt<I>(oneMinusPow - (e - xr)) + kShifted);
    //   23 <= k <= 56: t = 2^-k, y = (x - (e + t)) + 1, scaled by 2^k.
    const F pow = asFloat<F>((0x7f - k) << 23);
    const F resultHigh = asFloat<F>(asInt<I>((xr - (e + pow)) + 1.0f) + kShifted);

    F r = (k <= -2 || k > 56) ? resultFar : (k < 23 ? resultMid : resultHigh);
    r = k == -1 ? resultKm1 : r;
    r = k == 0 ? resultK0 : r;
    return hx < 0x33000000 ? x : r;  // |x| < 2^-25: x itself
}

template <class F, class I>
__attribute__((always_inline)) inline F tanhLanes(F x)
{
    const I jx = asInt<I>(x);
    const I ix = jx & 0x7fffffff;
    const F ax = asFloat<F>(ix);

    // |x| >= 1: 1 - 2/(expm1(2|x|) + 2); below: -t/(t + 2), t = expm1(-2|x|).
    // Each lane divides its own numerator: one division serves both.
    const I large = ix >= 0x3f800000;
    const F twoAx = 2.0f * ax;
    const F t = expm1Lanes<F, I>(large ? twoAx : -2.0f * ax);
    const F q = (large ? F{} + 2.0f : -t) / (t + 2.0f);
    F z = large ? 1.0f - q : q;
    z = ix >= 0x41b00000 ? F{} + (1.0f - 1.0e-30f) : z;  // |x| >= 22: 1
    F r = jx >= 0 ? z : -z;
    r = ix < 0x24000000 ? x * (1.0f + x) : r;             // |x| < 2^-55, and +-0
    // Inf and NaN: fdlibm returns 1/x + 1 for a positive sign and 1/x - 1
    // for a negative one, which is +-1 for +-Inf and x's own quiet NaN for a
    // NaN; that is what x + x gives a NaN, without a division.
    const F infResult = jx >= 0 ? F{} + 1.0f : F{} - 1.0f;
    r = ix > 0x7f800000 ? x + x : (ix == 0x7f800000 ? infResult : r);
    return r;
}

template <int N>
__attribute__((always_inline)) inline void tanhRun(const float* in, float* out, size_t n)
{
    typedef typename Vec<N>::F F;
    typedef typename Vec<N>::I I;
    size_t i = 0;
    for (; i + N <= n; i += N) {
        F x;
        std::memcpy(&x, in + i, sizeof x);
        const F y = tanhLanes<F, I>(x);
        std::memcpy(out + i, &y, sizeof y);
    }
    if (i < n) {
        F x{};
        std::memcpy(&x, in + i, (n - i) * sizeof(float));
        const F y = tanhLanes<F, I>(x);
        std::memcpy(out + i, &y, (n - i) * sizeof(float));
    }
}

}  // namespace

void tanhBlockSse2(const float* in, float* out, size_t n)
{
    tanhRun<4>(in, out, n);
}

__attribute__((target("avx2"))) void tanhBlockAvx2(const float* in, float* out, size_t n)
{
    tanhRun<8>(in, out, n);
}

bool haveAvx2()
{
    // Reads what the processor reported, asking it first where the loader
    // has not run the detection yet (it is then done once).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void tanhBlock(const float* in, float* out, size_t n)
{
    if (haveAvx2())
        tanhBlockAvx2(in, out, n);
    else
        tanhBlockSse2(in, out, n);
}

}  // namespace morvek
