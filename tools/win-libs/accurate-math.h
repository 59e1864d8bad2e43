/* Included ahead of every unit of a library cross-built for Windows whose
   results must equal the Linux build's to the bit (tools/win-libs.sh, with
   -include). MinGW-w64's cosine and sine give what the x87 instructions
   give, whose argument reduction keeps only some 13 bits of cos(x) for the
   double x nearest pi/2 (6.1232e-17 against 6.123234e-17), a value every
   libvorbis transform table holds; the arc tangent and arc cosine come from
   the msvcrt.dll of the machine the program runs on. These calls go
   instead to libquadmath, the same code on either system, rounded to
   double: the floats libvorbis keeps of them are glibc's.

   Function-like macros, so that only calls are replaced, never a variable
   of the same name (libvorbis has one called exp); they also keep GCC
   from merging a cosine and a sine of one argument into a sincos call. */
#ifndef MORVEK_ACCURATE_MATH_H
#define MORVEK_ACCURATE_MATH_H
#include <math.h>

double morvek_accurate_cos(double x);
double morvek_accurate_sin(double x);
double morvek_accurate_acos(double x);
double morvek_accurate_atan(double x);
double morvek_accurate_exp(double x);
double morvek_accurate_log(double x);
double morvek_accurate_pow(double x, double y);

#define cos(x) morvek_accurate_cos(x)
#define sin(x) morvek_accurate_sin(x)
#define acos(x) morvek_accurate_acos(x)
#define atan(x) morvek_accurate_atan(x)
#define exp(x) morvek_accurate_exp(x)
#define log(x) morvek_accurate_log(x)
#define pow(x, y) morvek_accurate_pow(x, y)
#endif
