/* The functions accurate-math.h routes a library's calls to: libquadmath's,
   rounded to double (or to float, once, for the float ones); the float
   cosine is in accurate-math-float.cpp. */
#include <float.h>
#include <math.h>
#include <quadmath.h>

double morvek_accurate_cos(double x) { return (double)cosq(x); }
double morvek_accurate_sin(double x) { return (double)sinq(x); }
double morvek_accurate_tan(double x) { return (double)tanq(x); }
double morvek_accurate_acos(double x) { return (double)acosq(x); }
double morvek_accurate_atan(double x) { return (double)atanq(x); }
double morvek_accurate_exp(double x) { return (double)expq(x); }
double morvek_accurate_log(double x) { return (double)logq(x); }
double morvek_accurate_log10(double x) { return (double)log10q(x); }
double morvek_accurate_pow(double x, double y) { return (double)powq(x, y); }
/* The float ones first from MinGW-w64's own long double functions (its
   x87 code, the same on every machine, and some thousand times quicker
   than libquadmath's): their result, rounded to float, is taken when it
   lies so far from a point halfway between two floats that no error of
   that arithmetic (far below 2^-40 of the result) could carry it across,
   and is then the correctly rounded result libquadmath's gives; the rest
   (some 1 in 65,000, and every case off the common path) is libquadmath's.
   LAME calls powf some 3,600 times a second of audio. */
static int clearOfHalfway(long double r, float f)
{
    if (!isfinite(f) || fabsf(f) < FLT_MIN)
        return 0;
    if (r == (long double)f)
        return 1;
    const float other = nextafterf(f, r > (long double)f ? INFINITY : -INFINITY);
    const long double half = ((long double)f + (long double)other) / 2;
    return fabsl(r - half) > fabsl(r) * 0x1p-40L;
}

float morvek_accurate_powf(float x, float y)
{
    if (x > 0 && isfinite(x) && isfinite(y)) {
        const long double r = powl(x, y);
        const float f = (float)r;
        if (clearOfHalfway(r, f))
            return f;
    }
    return (float)powq(x, y);
}

float morvek_accurate_log10f(float x)
{
    if (x > 0 && isfinite(x)) {
        const long double r = log10l(x);
        const float f = (float)r;
        if (clearOfHalfway(r, f))
            return f;
    }
    return (float)log10q(x);
}
