// tanh as the tests define it: fdlibm's tanhf over its expm1f, written out
// one float operation at a time in their order. It equals glibc 2.36's tanhf
// on x86-64 for every input (the exhaustive test proves it where that library
// runs), and is the reference the module's vector tanh and the plain form
// are held against on every platform, whatever its C library computes.
#pragma once

#include <cstdint>
#include <cstring>

namespace oracle {

inline uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float floatOf(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// y with k added to its exponent field.
inline float scaled(float y, int32_t k)
{
    return floatOf(bitsOf(y) + static_cast<uint32_t>(k) * 0x800000u);
}

inline float expm1f(float x)
{
    const float ln2Hi = floatOf(0x3f317180), ln2Lo = floatOf(0x3717f7d1), invLn2 = floatOf(0x3fb8aa3b);
    const float q1 = floatOf(0xbd088889), q2 = floatOf(0x3ad00d01), q3 = floatOf(0xb8a670cd),
                q4 = floatOf(0x36867e54), q5 = floatOf(0xb457edbb);
    const float huge = 1.0e30f, tiny = 1.0e-30f;

    const bool negative = bitsOf(x) >> 31;
    const uint32_t hx = bitsOf(x) & 0x7fffffff;

    if (hx >= 0x4195b844) {  // |x| >= 27 ln2
        if (hx >= 0x42b17218) {
            if (hx > 0x7f800000)
                return x + x;  // NaN
            if (hx == 0x7f800000)
                return negative ? -1.0f : x;
            if (x > 88.7216796875f)
                return huge * huge;
        }
        if (negative)
            return tiny - 1.0f;
    }

    int32_t k;
    float c = 0.0f;
    if (hx > 0x3eb17218) {  // |x| > ln2 / 2
        float hi, lo;
        if (hx < 0x3F851592) {  // and |x| < 1.5 ln2
            k = negative ? -1 : 1;
            hi = negative ? x + ln2Hi : x - ln2Hi;
            lo = negative ? -ln2Lo : ln2Lo;
        } else {
            k = static_cast<int32_t>(invLn2 * x + (negative ? -0.5f : 0.5f));
            const float t = static_cast<float>(k);
            hi = x - t * ln2Hi;
            lo = t * ln2Lo;
        }
        x = hi - lo;
        c = (hi - x) - lo;
    } else if (hx < 0x33000000) {  // |x| < 2^-25
        return x;
    } else {
        k = 0;
    }

    const float hfx = 0.5f * x;
    const float hxs = x * hfx;
    const float r1 = 1.0f + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
    float t = 3.0f - r1 * hfx;
    float e = hxs * ((r1 - t) / (6.0f - x * t));
    if (k == 0)
        return x - (x * e - hxs);
    e = x * (e - c) - c;
    e = e - hxs;
    if (k == -1)
        return 0.5f * (x - e) - 0.5f;
    if (k == 1)
        return x < -0.25f ? -2.0f * (e - (x + 0.5f)) : 1.0f + 2.0f * (x - e);
    if (k <= -2 || k > 56)
        return scaled(1.0f - (e - x), k) - 1.0f;
    if (k < 23) {
        t = floatOf(0x3f800000 - (0x1000000u >> k));
        return scaled(t - (e - x), k);
    }
    t = floatOf(static_cast<uint32_t>(0x7f - k) << 23);
    float y = x - (e + t);
    y = y + 1.0f;
    return scaled(y, k);
}

inline float tanhf(float x)
{
    const bool negative = bitsOf(x) >> 31;
    const uint32_t ix = bitsOf(x) & 0x7fffffff;
    if (ix >= 0x7f800000)  // NaN or infinity
        return negative ? 1.0f / x - 1.0f : 1.0f / x + 1.0f;
    float z;
    if (ix < 0x41b00000) {  // |x| < 22
        if (ix == 0)
            return x;
        if (ix < 0x24000000)  // |x| < 2^-55
            return x * (1.0f + x);
        const float ax = floatOf(ix);
        if (ix >= 0x3f800000) {
            const float t = expm1f(2.0f * ax);
            z = 1.0f - 2.0f / (t + 2.0f);
        } else {
            const float t = expm1f(-2.0f * ax);
            z = -t / (t + 2.0f);
        }
    } else {
        z = 1.0f - 1.0e-30f;
    }
    return negative ? -z : z;
}

}  // namespace oracle
