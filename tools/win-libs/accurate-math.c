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
double morvek_accurate_log(double x) { return (double)logq(x); }
double morvek_accurate_log10(double x) { return (double)log10q(x); }
double morvek_accurate_pow(double x, double y) { return (double)powq(x, y); }
/* Some first from MinGW-w64's own long double functions (its x87 code,
   the same on every machine, and some thousand times quicker than
   libquadmath's), with the x87 unit set to 64-bit precision and to
   rounding to nearest meanwhile: their result, rounded, is taken when it
   lies so far from a point halfway between two floats (or doubles) that no
   error of that arithmetic could carry it across, and is then the correctly
   rounded result libquadmath's gives; the rest, and every case off the
   common path, is libquadmath's. LAME calls powf some 3,600 times a second
   of audio, Opus's decoder exp some 2,000. */
static unsigned short x87Extended(void)
{
    unsigned short saved, set;
    __asm__ volatile("fnstcw %0" : "=m"(saved) : : "memory");
    set = (unsigned short)((saved & ~0x0f00) | 0x0300);
    __asm__ volatile("fldcw %0" : : "m"(set) : "memory");
    return saved;
}

static void x87Restore(unsigned short saved)
{
    __asm__ volatile("fldcw %0" : : "m"(saved) : "memory");
}

/* r, within a relative error of bound of the true value, rounds to the
   same nearest value as it: r is as far as that from the point halfway
   between rounded, the nearest value to r, and its neighbour on r's side. */
static int clearOfHalfway(long double r, long double rounded, long double other, long double bound)
{
    if (r == rounded)
        return 1;
    return fabsl(r - (rounded + other) / 2) > fabsl(r) * bound;
}

/* The float nearest r, in *f, and whether it is clear of halfway for an r
   within 2^-40 of the true value. */
static int nearestFloat(long double r, float* f)
{
    volatile float nearest = (float)r;
    *f = nearest;
    return isfinite(nearest) && fabsf(nearest) >= FLT_MIN &&
           clearOfHalfway(r, nearest, nextafterf(nearest, r > nearest ? INFINITY : -INFINITY), 0x1p-40L);
}

float morvek_accurate_powf(float x, float y)
{
    if (x > 0 && isfinite(x) && isfinite(y)) {
        const unsigned short saved = x87Extended();
        float f;
        const int clear = nearestFloat(powl(x, y), &f);
        x87Restore(saved);
        if (clear)
            return f;
    }
    return (float)powq(x, y);
}

float morvek_accurate_log10f(float x)
{
    if (x > 0 && isfinite(x)) {
        const unsigned short saved = x87Extended();
        float f;
        const int clear = nearestFloat(log10l(x), &f);
        x87Restore(saved);
        if (clear)
            return f;
    }
    return (float)log10q(x);
}

/* MinGW-w64's expl scales by 2 to the power x / ln 2, whose rounding in 64
   bits costs up to |x| 2^-64 of the result: the bound allows four times
   that and more. */
double morvek_accurate_exp(double x)
{
    if (fabs(x) < 700) {
        const unsigned short saved = x87Extended();
        const long double r = expl(x);
        volatile double d = (double)r;
        const int clear = isfinite(d) && fabs(d) >= DBL_MIN &&
                          clearOfHalfway(r, d, nextafter(d, r > d ? INFINITY : -INFINITY),
                                         ((long double)fabs(x) + 1) * 0x1p-58L);
        x87Restore(saved);
        if (clear)
            return d;
    }
    return (double)expq(x);
}
