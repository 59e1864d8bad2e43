// How a binding exports its entry points, the only symbols a module shows
// (everything else is built hidden), and the guard every module shares: its
// output is defined to the bit, so fast-math, which reorders and fuses the
// arithmetic, must never build it.
#pragma once

#ifdef __FAST_MATH__
#error "the module must not be compiled with fast-math"
#endif

#if defined(_WIN32)
#define MORVEK_EXPORT extern "C" __declspec(dllexport)
#else
#define MORVEK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
