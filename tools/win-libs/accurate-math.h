/* Included ahead of every unit of a library cross-built for Windows whose
   results must equal the Linux build's to the bit (tools/win-libs.sh, with
   -include). MinGW-w64's own maths functions compute in x87 extended
   precision (its cosine and sine, for one, keep only some 13 bits of
   cos(x) for the double x nearest pi/2, a value every libvorbis transform
   table holds), and its arc tangent, tangent and base-10 logarithm come
   from the msvcrt.dll of the machine the program runs on. These calls go
   instead to code that is the same on either system:
   - the double functions to libquadmath's, rounded to double: correctly
     rounded. glibc's are not quite: they differ by one unit in the last
     place on some arguments (log on 1 in 80,000; atan, exp and pow on 1
     in 1,200 to 2,200; sin and cos on 1 in 700, tan on 1 in 400, log10 on
     1 in 60 and near 1 on nearly 1 in 3), but the libraries keep these
     results as floats, where that unit is lost: on every call the
     checked encodings make, the result rounded to float is glibc's;
   - the float cosine to the program's own copy of glibc's algorithm, the
     same bits as glibc's cosf (FLAC's windows: a correctly rounded one
     differed from glibc's on 40 of its 3,571 arguments);
   - the float power and base-10 logarithm to correctly rounded ones.
     glibc's differ from those on some arguments (powf on about 6 in
     10,000, log10f on 1 in 40): none of the 10,004 powf calls of the
     checked encodings, but 1 and 8 of the 72,000 of 20 seconds of noise
     encoded at a variable and at a constant bit rate, whose files were
     the same all the same. (LAME's only log10f call is in its quickest
     scale factor search, which those encodings never make.)

   Function-like macros, so that only calls are replaced, never a variable
   of the same name (libvorbis has one called exp); they also keep GCC
   from merging a cosine and a sine of one argument into a sincos call. */
#ifndef MORVEK_ACCURATE_MATH_H
#define MORVEK_ACCURATE_MATH_H
#include <math.h>

double morvek_accurate_cos(double x);
double morvek_accurate_sin(double x);
double morvek_accurate_tan(double x);
double morvek_accurate_acos(double x);
double morvek_accurate_atan(double x);
double morvek_accurate_exp(double x);
double morvek_accurate_log(double x);
double morvek_accurate_log10(double x);
double morvek_accurate_pow(double x, double y);
float morvek_accurate_cosf(float x);
float morvek_accurate_powf(float x, float y);
float morvek_accurate_log10f(float x);

#define cos(x) morvek_accurate_cos(x)
#define sin(x) morvek_accurate_sin(x)
#define tan(x) morvek_accurate_tan(x)
#define acos(x) morvek_accurate_acos(x)
#define atan(x) morvek_accurate_atan(x)
#define exp(x) morvek_accurate_exp(x)
#define log(x) morvek_accurate_log(x)
#define log10(x) morvek_accurate_log10(x)
#define pow(x, y) morvek_accurate_pow(x, y)
#define cosf(x) morvek_accurate_cosf(x)
#define powf(x, y) morvek_accurate_powf(x, y)
#define log10f(x) morvek_accurate_log10f(x)
#endif
