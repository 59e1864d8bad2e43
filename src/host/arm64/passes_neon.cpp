// The sample passes in four lanes of NEON, which every aarch64 processor has.
#include <arm_neon.h>

#define PASS_TARGET
#include "../pass_lanes.h"
#include "../pass_sets.h"

namespace morvek::host {

namespace {

// Static lane operations that Passes takes as its template argument; n has to match the four
// 32-bit lanes of F and I.
struct NeonLanes {
    using F = float32x4_t;
    using I = int32x4_t;
    static constexpr size_t n = 4;

    static F load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F v) { vst1q_f32(p, v); }
    static I loadi(const int32_t* p) { return vld1q_s32(p); }
    static void storei(int32_t* p, I v) { vst1q_s32(p, v); }
    // The widening shift puts each sample in the top half of an int32, so dequantise's one scale
    // fits: 16384 becomes 0x40000000, then 0.5.
    static void load16(const int16_t* p, I& a, I& b)
    {
        const int16x8_t v = vld1q_s16(p);
        a = vshll_n_s16(vget_low_s16(v), 16);
        b = vshll_high_n_s16(v, 16);
    }
    // Narrowing keeps the low 16 bits without saturating, so lanes must already fit: 32768 would
    // wrap to -32768.
    static void store16(int16_t* p, I a, I b) { vst1q_s16(p, vcombine_s16(vmovn_s32(a), vmovn_s32(b))); }
    static void zip(F a, F b, F& lo, F& hi)
    {
        lo = vzip1q_f32(a, b);
        hi = vzip2q_f32(a, b);
    }
    static void unzip(F lo, F hi, F& a, F& b)
    {
        a = vuzp1q_f32(lo, hi);
        b = vuzp2q_f32(lo, hi);
    }
    static F asF(I v) { return vreinterpretq_f32_s32(v); }
    static I asI(F v) { return vreinterpretq_s32_f32(v); }
    static F splat(float x) { return vdupq_n_f32(x); }
    static I zero() { return vdupq_n_s32(0); }
    // With the sign bit cleared, float bits order as integers by magnitude, infinity and then NaN
    // topmost, so most and top can use signed maxima.
    static I mags(F v) { return vandq_s32(vreinterpretq_s32_f32(v), vdupq_n_s32(0x7FFFFFFF)); }
    static I most(I a, I b) { return vmaxq_s32(a, b); }
    static uint32_t top(I v) { return static_cast<uint32_t>(vmaxvq_s32(v)); }
    // The product is exact (or infinite, which clips); the conversion
    // rounds to nearest, ties to even, whatever the rounding mode, and
    // saturates 2^31 to INT32_MAX.
    static I quantise(F x, F scale, F lo, F hi)
    {
        F y = vmulq_f32(x, scale);
        // NaN differs from itself, so its mask is zero and the lane becomes 0.
        y = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(y), vceqq_f32(y, y)));
        y = vminq_f32(vmaxq_f32(y, lo), hi);
        return vcvtnq_s32_f32(y);
    }
    // The count is a run-time value, hence the vector of counts; a negative one would shift right.
    static I shl(I v, int bits) { return vshlq_s32(v, vdupq_n_s32(bits)); }
    static F dequantise(I v) { return vmulq_f32(vcvtq_f32_s32(v), vdupq_n_f32(0x1p-31f)); }
};

}  // namespace

const PassSet& neonPasses()
{
    return Passes<NeonLanes>::set("NEON");
}

}  // namespace morvek::host
