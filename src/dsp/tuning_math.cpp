// sinf, cosf and powf(10, y) as glibc 2.36 computes them on x86-64 (the
// generic single-precision code of that release, in its SSE2 build, which
// fuses no multiply-add): the sine and cosine by a 2/pi argument reduction
// (a double-precision one below 120, the Payne-Hanek one on a table of 4/pi
// bits above) and minimax polynomials in double precision; the power as
// exp2(y * log2(10)), with glibc's own log2(10) (its table-driven log2 is
// accurate to about 2^-33, and that error is part of every result) and its
// 32-entry table exp2. Every step is a plain double operation in the order
// glibc's build evaluates it; the conversions back to float round once.
// NaN results are written as bit patterns, because processors differ in
// the NaN an invalid operation makes.
#include "tuning_math.h"

#include <cstdint>
#include <cstring>

#ifdef __FAST_MATH__
#error "the tuning's maths must not be compiled with fast-math"
#endif

namespace morvek {

namespace {

// The same bits seen as another type of their size.
template <class To, class From>
inline To reinterpret(From from)
{
    static_assert(sizeof(To) == sizeof(From), "same size");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

inline double dbl(uint64_t bits) { return reinterpret<double>(bits); }
inline float flt(uint32_t bits) { return reinterpret<float>(bits); }
inline uint64_t bitsOf(double d) { return reinterpret<uint64_t>(d); }
inline uint32_t bitsOf(float f) { return reinterpret<uint32_t>(f); }

// The sign, exponent and top three mantissa bits of |x|: the range tests.
inline uint32_t absTop12(float x)
{
    return (bitsOf(x) >> 20) & 0x7FF;
}

// ---- sine and cosine --------------------------------------------------------

// One polynomial record. The second is the first with the cosine
// coefficients negated: it yields -cos.
struct Poly {
    uint64_t c0, c1, c2, c3, c4, s1, s2, s3;
};

constexpr Poly kPoly[2] = {
    {0x3FF0000000000000, 0xBFDFFFFFFD0C621C, 0x3FA55553E1068F19, 0xBF56C087E89A359D,
     0x3EF99343027BF8C3, 0xBFC555545995A603, 0x3F81107605230BC4, 0xBF2994EB3774CF24},
    {0xBFF0000000000000, 0x3FDFFFFFFD0C621C, 0xBFA55553E1068F19, 0x3F56C087E89A359D,
     0xBEF99343027BF8C3, 0xBFC555545995A603, 0x3F81107605230BC4, 0xBF2994EB3774CF24},
};

// The sign of each quadrant's result: +1, -1, -1, +1.
constexpr uint64_t kQuadrantSign[4] = {0x3FF0000000000000, 0xBFF0000000000000, 0xBFF0000000000000,
                                       0x3FF0000000000000};

constexpr uint64_t kHalfPiInverse = 0x41645F306DC9C883;  // 2/pi * 2^24
constexpr uint64_t kHalfPi = 0x3FF921FB54442D18;
constexpr uint64_t kPi63 = 0x3C1921FB54442D18;  // 2*pi * 2^-64

// 4/pi in 192 bits; each entry is the one before shifted left by 8 bits,
// with the next 8 bits of 4/pi below.
constexpr uint32_t kInversePiOver4[24] = {
    0x000000A2, 0x0000A2F9, 0x00A2F983, 0xA2F9836E, 0xF9836E4E, 0x836E4E44, 0x6E4E4415, 0x4E441529,
    0x441529FC, 0x1529FC27, 0x29FC2757, 0xFC2757D1, 0x2757D1F5, 0x57D1F534, 0xD1F534DD, 0xF534DDC0,
    0x34DDC0DB, 0xDDC0DB62, 0xC0DB6295, 0xDB629599, 0x6295993C, 0x95993C43, 0x993C4390, 0x3C439041,
};

// The sine polynomial of xs for an even n, the cosine polynomial for an odd
// one; x2 is the square of the reduced argument.
float polynomial(double xs, double x2, const Poly& p, uint32_t n)
{
    if ((n & 1) == 0) {
        const double x3 = xs * x2;
        const double t = dbl(p.s2) + x2 * dbl(p.s3);
        const double x7 = x3 * x2;
        const double u = xs + x3 * dbl(p.s1);
        return static_cast<float>(u + x7 * t);
    }
    const double x4 = x2 * x2;
    const double t = dbl(p.c3) + x2 * dbl(p.c4);
    const double c = dbl(p.c0) + x2 * dbl(p.c1);
    const double x6 = x4 * x2;
    const double v = c + x4 * dbl(p.c2);
    return static_cast<float>(v + x6 * t);
}

// The reduced argument and the quadrant of a finite x with 0.75 <= |x|.
struct Reduced {
    double xr;
    uint32_t parity;    // which polynomial the sine takes: even sine, odd cosine
    uint32_t quadrant;  // selects the sign and the record
};

Reduced reduce(float x)
{
    if (absTop12(x) < 0x42F) {  // |x| < 120: in double precision
        const double xd = x;
        const double r = xd * dbl(kHalfPiInverse);
        const int32_t t = static_cast<int32_t>(r);
        const int32_t n = (t + 0x800000) >> 24;
        const double xr = xd - static_cast<double>(n) * dbl(kHalfPi);
        return {xr, static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
    }
    // |x| >= 120: x's mantissa times the bits of 4/pi at its exponent, in
    // integers.
    const uint32_t xi = bitsOf(x);
    const uint32_t sign = xi >> 31;
    const uint32_t a = (xi >> 26) & 15;
    const uint32_t shift = (xi >> 23) & 7;
    const uint32_t m = ((xi & 0x7FFFFF) | 0x800000) << shift;
    uint64_t r0 = static_cast<uint32_t>(m * kInversePiOver4[a]);
    const uint64_t r1 = static_cast<uint64_t>(m) * kInversePiOver4[a + 4];
    const uint64_t r2 = static_cast<uint64_t>(m) * kInversePiOver4[a + 8];
    r0 = (r2 >> 32) | (r0 << 32);
    r0 += r1;
    const uint64_t q = (r0 + (1ull << 61)) >> 62;
    r0 -= q << 62;
    const double xr = static_cast<double>(static_cast<int64_t>(r0)) * dbl(kPi63);
    return {xr, static_cast<uint32_t>(q), static_cast<uint32_t>(q) + sign};
}

// Both for NaN and for an infinite x: NaN quieted, keeping its sign and
// payload; for infinity the default NaN of x86 processors.
float invalid(float x)
{
    const uint32_t b = bitsOf(x);
    return (b & 0x7FFFFFFF) > 0x7F800000 ? flt(b | 0x00400000) : flt(0xFFC00000);
}

float sineOrCosine(float x, uint32_t cosine)
{
    const uint32_t top = absTop12(x);
    if (top < 0x398)  // |x| < 2^-12
        return cosine ? 1.0f : x;
    if (top < 0x3F4) {  // |x| < 0.75
        const double xd = x;
        return polynomial(xd, xd * xd, kPoly[0], cosine);
    }
    if (top >= 0x7F8)
        return invalid(x);
    const Reduced r = reduce(x);
    const double s = dbl(kQuadrantSign[r.quadrant & 3]);
    const Poly& p = kPoly[(r.quadrant & 2) ? 1 : 0];
    return polynomial(r.xr * s, r.xr * r.xr, p, r.parity ^ cosine);
}

// ---- 10 to the power y ------------------------------------------------------

// log2(10) as glibc's table-driven log2 gives it (the true value is
// 0x400A934F0979A371).
constexpr uint64_t kLog2Of10 = 0x400A934F0979B22D;

constexpr uint64_t kExp2Shift = 0x42E8000000000000;  // 1.5 * 2^52 / 32
constexpr uint64_t kExp2Poly[3] = {0x3FAC6AF84B912394, 0x3FCEBFCE50FAC4F3, 0x3FE62E42FF0C52D6};
// bits(2^(i/32)) - (i << 47).
constexpr uint64_t kExp2Table[32] = {
    0x3FF0000000000000, 0x3FEFD9B0D3158574, 0x3FEFB5586CF9890F, 0x3FEF9301D0125B51,
    0x3FEF72B83C7D517B, 0x3FEF54873168B9AA, 0x3FEF387A6E756238, 0x3FEF1E9DF51FDEE1,
    0x3FEF06FE0A31B715, 0x3FEEF1A7373AA9CB, 0x3FEEDEA64C123422, 0x3FEECE086061892D,
    0x3FEEBFDAD5362A27, 0x3FEEB42B569D4F82, 0x3FEEAB07DD485429, 0x3FEEA47EB03A5585,
    0x3FEEA09E667F3BCD, 0x3FEE9F75E8EC5F74, 0x3FEEA11473EB0187, 0x3FEEA589994CCE13,
    0x3FEEACE5422AA0DB, 0x3FEEB737B0CDC5E5, 0x3FEEC49182A3F090, 0x3FEED503B23E255D,
    0x3FEEE89F995AD3AD, 0x3FEEFF76F2FB5E47, 0x3FEF199BDD85529C, 0x3FEF3720DCEF9069,
    0x3FEF5818DCFBA487, 0x3FEF7C97337B9B5F, 0x3FEFA4AFA2A490DA, 0x3FEFD0765B6E4540,
};

constexpr uint64_t kOverflow = 0x405FFFFFFFD1D571;  // just below 128

// 2^xd for |xd| < 150: xd rounded to a multiple of 1/32, the table for the
// fraction and a short polynomial for the rest.
double exp2(double xd)
{
    double kd = xd + dbl(kExp2Shift);
    const uint64_t ki = bitsOf(kd);
    kd -= dbl(kExp2Shift);
    const double r = xd - kd;
    const double s = dbl(kExp2Table[ki & 31] + (ki << 47));
    const double z = dbl(kExp2Poly[0]) * r + dbl(kExp2Poly[1]);
    const double r2 = r * r;
    double y = dbl(kExp2Poly[2]) * r + 1.0;
    y = z * r2 + y;
    return y * s;
}

}  // namespace

float sinFloat(float x)
{
    return sineOrCosine(x, 0);
}

float cosFloat(float x)
{
    return sineOrCosine(x, 1);
}

float pow10Float(float y)
{
    const uint32_t iy = bitsOf(y);
    if (2 * iy - 1 >= 0xFEFFFFFFu) {  // y is +-0, +-infinity or NaN
        if (2 * iy == 0)
            return 1.0f;
        if (2 * iy > 0xFF000000u)
            return flt(iy | 0x00400000);
        return (iy >> 31) ? 0.0f : flt(0x7F800000);
    }
    const double ylogx = static_cast<double>(y) * dbl(kLog2Of10);
    if (((bitsOf(ylogx) >> 47) & 0xFFFF) >= 0x80BF) {  // |ylogx| >= 126
        if (ylogx > dbl(kOverflow))
            return flt(0x7F800000);
        if (ylogx <= -150.0)
            return 0.0f;
        if (ylogx < -149.0)
            return flt(0x00000001);
    }
    return static_cast<float>(exp2(ylogx));
}

}  // namespace morvek
