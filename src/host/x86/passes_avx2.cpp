// The sample passes in eight lanes of AVX2, for processors that have it.

// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

// Every function of this unit, and the passes' copy in it, is compiled for
// AVX2; they run only where the processor has it.
#define PASS_TARGET __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) static inline
#include "../pass_lanes.h"
#include "../pass_sets.h"

namespace morvek::host {

namespace {

struct Avx2Lanes {
    using F = __m256;
    using I = __m256i;
    static constexpr size_t n = 8;

    AVX2_INLINE F load(const float* p) { return _mm256_loadu_ps(p); }
    AVX2_INLINE void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    AVX2_INLINE I loadi(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    AVX2_INLINE void storei(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // (The unpacks and packs work within each 128-bit half: the 64-bit
    // quarters are put in the order that makes them come out in order.)
    AVX2_INLINE void load16(const int16_t* p, I& a, I& b)
    {
        const I v = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
        a = _mm256_unpacklo_epi16(_mm256_setzero_si256(), v);
        b = _mm256_unpackhi_epi16(_mm256_setzero_si256(), v);
    }
    AVX2_INLINE void store16(int16_t* p, I a, I b)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
    AVX2_INLINE void zip(F a, F b, F& lo, F& hi)
    {
        const F l = _mm256_unpacklo_ps(a, b), h = _mm256_unpackhi_ps(a, b);
        lo = _mm256_permute2f128_ps(l, h, 0x20);
        hi = _mm256_permute2f128_ps(l, h, 0x31);
    }
    AVX2_INLINE void unzip(F lo, F hi, F& a, F& b)
    {
        const F l = _mm256_permute2f128_ps(lo, hi, 0x20), h = _mm256_permute2f128_ps(lo, hi, 0x31);
        a = _mm256_shuffle_ps(l, h, 0x88);
        b = _mm256_shuffle_ps(l, h, 0xDD);
    }
    AVX2_INLINE F asF(I v) { return _mm256_castsi256_ps(v); }
    AVX2_INLINE I asI(F v) { return _mm256_castps_si256(v); }
    AVX2_INLINE F splat(float x) { return _mm256_set1_ps(x); }
    AVX2_INLINE I zero() { return _mm256_setzero_si256(); }
    AVX2_INLINE I mags(F v) { return _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7FFFFFFF)); }
    AVX2_INLINE I most(I a, I b) { return _mm256_max_epi32(a, b); }
    AVX2_INLINE uint32_t top(I v)
    {
        const __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), m);
        uint32_t t = lanes[0];
        for (int i = 1; i < 4; ++i)
            t = lanes[i] > t ? lanes[i] : t;
        return t;
    }
    // As the SSE2 form (see there).
    AVX2_INLINE I quantise(F x, F scale, F lo, F hi)
    {
        F y = _mm256_mul_ps(x, scale);
        y = _mm256_and_ps(y, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
        y = _mm256_min_ps(_mm256_max_ps(y, lo), hi);
        return _mm256_add_epi32(_mm256_cvtps_epi32(y),
                                _mm256_castps_si256(_mm256_cmp_ps(y, _mm256_set1_ps(0x1p31f), _CMP_GE_OQ)));
    }
    AVX2_INLINE I shl(I v, int bits) { return _mm256_sll_epi32(v, _mm_cvtsi32_si128(bits)); }
    AVX2_INLINE F dequantise(I v) { return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(0x1p-31f)); }
};

}  // namespace

const PassSet& avx2Passes()
{
    return Passes<Avx2Lanes>::set("AVX2");
}

}  // namespace morvek::host
