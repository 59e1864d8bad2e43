// The 4-lane policy's lane moves (four_lanes.h) in NEON, which every aarch64
// processor has.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "../stages.h"

namespace morvek {

// NEON's select is one instruction: the plain clamps are as fast.
struct NeonLanes : PlainCaps {
    typedef float V __attribute__((vector_size(16)));
    typedef int32_t M __attribute__((vector_size(16)));

    template <int e>
    static V enter(V turbo, const float* fresh, V y)
    {
        float32x4_t x = vextq_f32(float32x4_t(y), float32x4_t(y), 3);  // y3 y0 y1 y2
        x = vld1q_lane_f32(fresh, x, 1);
        return V(vcopyq_laneq_f32(x, 0, float32x4_t(turbo), e));
    }

    template <int l>
    static V column(V a, V b, V c, V d)
    {
        static_assert(l == 0 || l == 3, "the process reads the first and the last lane");
        // a0 b0 a2 b2 and c0 d0 c2 d2 (or lanes 1 and 3): their lower (upper) halves.
        if (l == 0) {
            const float64x2_t ab = vreinterpretq_f64_f32(vtrn1q_f32(float32x4_t(a), float32x4_t(b)));
            const float64x2_t cd = vreinterpretq_f64_f32(vtrn1q_f32(float32x4_t(c), float32x4_t(d)));
            return V(vreinterpretq_f32_f64(vzip1q_f64(ab, cd)));
        }
        const float64x2_t ab = vreinterpretq_f64_f32(vtrn2q_f32(float32x4_t(a), float32x4_t(b)));
        const float64x2_t cd = vreinterpretq_f64_f32(vtrn2q_f32(float32x4_t(c), float32x4_t(d)));
        return V(vreinterpretq_f32_f64(vzip2q_f64(ab, cd)));
    }
};

}  // namespace morvek
