/* The functions accurate-math.h routes a library's calls to: libquadmath's,
   rounded to double (or to float, once, for the float ones); the float
   cosine is in accurate-math-float.cpp. */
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
float morvek_accurate_powf(float x, float y) { return (float)powq(x, y); }
float morvek_accurate_log10f(float x) { return (float)log10q(x); }
