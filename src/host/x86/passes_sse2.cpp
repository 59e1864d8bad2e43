// The sample passes in four lanes of SSE2, which every x86-64 processor has.
#include <emmintrin.h>

#define PASS_TARGET
#include "../pass_lanes.h"
#include "../pass_sets.h"

namespace morvek::host {

namespace {

struct Sse2Lanes {
    using F = __m128;
    using I = __m128i;
    static constexpr size_t n = 4;

    static F load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static I loadi(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void storei(int32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static void load16(const int16_t* p, I& a, I& b)
    {
        const I v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        a = _mm_unpacklo_epi16(_mm_setzero_si128(), v);
        b = _mm_unpackhi_epi16(_mm_setzero_si128(), v);
    }
    static void store16(int16_t* p, I a, I b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(a, b)); }
    static void zip(F a, F b, F& lo, F& hi)
    {
        lo = _mm_unpacklo_ps(a, b);
        hi = _mm_unpackhi_ps(a, b);
    }
    static void unzip(F lo, F hi, F& a, F& b)
    {
        a = _mm_shuffle_ps(lo, hi, 0x88);
        b = _mm_shuffle_ps(lo, hi, 0xDD);
    }
    static F asF(I v) { return _mm_castsi128_ps(v); }
    static I asI(F v) { return _mm_castps_si128(v); }
    static F splat(float x) { return _mm_set1_ps(x); }
    static I zero() { return _mm_setzero_si128(); }
    static I mags(F v) { return _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7FFFFFFF)); }
    // (Magnitude bits are non-negative as int32s, which SSE2 compares.)
    static I most(I a, I b)
    {
        const I more = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(more, a), _mm_andnot_si128(more, b));
    }
    static uint32_t top(I v)
    {
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
        uint32_t m = lanes[0];
        for (int i = 1; i < 4; ++i)
            m = lanes[i] > m ? lanes[i] : m;
        return m;
    }
    // The product is exact (or infinite, which clips); rounding to nearest,
    // ties to even, is the conversion's in the thread's rounding mode, to
    // nearest as throughout the program. The conversion gives 0x80000000
    // for 2^31, which the mask of the lanes at 2^31 makes 0x7FFFFFFF.
    static I quantise(F x, F scale, F lo, F hi)
    {
        F y = _mm_mul_ps(x, scale);
        y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
        y = _mm_min_ps(_mm_max_ps(y, lo), hi);
        return _mm_add_epi32(_mm_cvtps_epi32(y), _mm_castps_si128(_mm_cmpge_ps(y, _mm_set1_ps(0x1p31f))));
    }
    static I shl(I v, int bits) { return _mm_sll_epi32(v, _mm_cvtsi32_si128(bits)); }
    static F dequantise(I v) { return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(0x1p-31f)); }
};

}  // namespace

const PassSet& sse2Passes()
{
    return Passes<Sse2Lanes>::set("SSE2");
}

}  // namespace morvek::host
