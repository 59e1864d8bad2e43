// The C library's maths the modules may name. Their audio path and tuning
// compute with their own functions; these are the ones the compiler also
// knows as builtins (absolute values), declared as libSystem has them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

double fabs(double x);
float fabsf(float x);

#ifdef __cplusplus
}
#endif
