// The 4-lane policy's lane moves (four_lanes.h) in SSE2, which every x86-64
// processor has.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "../stages.h"

namespace morvek {

struct Sse2Lanes {
    typedef float V __attribute__((vector_size(16)));
    typedef int32_t M __attribute__((vector_size(16)));

    // minps and maxps return their second operand unless the first is below
    // (above) it, NaN included: the selects of PlainCaps in one instruction.
    static V above(V y, float hi) { return V(_mm_min_ps(_mm_set1_ps(hi), __m128(y))); }
    static V below(V y, float lo) { return V(_mm_max_ps(_mm_set1_ps(lo), __m128(y))); }

    template <int e>
    static V enter(V turbo, const float* fresh, V y)
    {
        const __m128 t = _mm_shuffle_ps(__m128(turbo), __m128(turbo), _MM_SHUFFLE(e, e, e, e));
        const __m128 u = _mm_unpacklo_ps(t, _mm_load_ss(fresh));  // turbo, fresh, turbo, 0
        return V(_mm_shuffle_ps(u, __m128(y), _MM_SHUFFLE(2, 1, 1, 0)));
    }

    template <int l>
    static V column(V a, V b, V c, V d)
    {
        static_assert(l == 0 || l == 3, "the process reads the first and the last lane");
        if (l == 0)
            return V(_mm_movelh_ps(_mm_unpacklo_ps(__m128(a), __m128(b)), _mm_unpacklo_ps(__m128(c), __m128(d))));
        // a2 b2 a3 b3 and c2 d2 c3 d3: their upper halves.
        return V(_mm_movehl_ps(_mm_unpackhi_ps(__m128(c), __m128(d)), _mm_unpackhi_ps(__m128(a), __m128(b))));
    }
};

}  // namespace morvek
