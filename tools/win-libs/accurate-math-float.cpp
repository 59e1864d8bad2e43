// The float cosine accurate-math.h routes a library's calls to: the
// program's own copy of glibc's (src/dsp/tuning_math.cpp), for a C library.
#include "dsp/tuning_math.h"

extern "C" float morvek_accurate_cosf(float x)
{
    return morvek::cosFloat(x);
}
