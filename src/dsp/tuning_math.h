// The single-precision maths the tuning uses, as this module's own functions,
// so that the coefficients are the same bits on every platform and whatever C
// library the host process runs with.
#pragma once

namespace morvek {

// sin, cos and 10 to the power y, each the same bits as glibc 2.36's sinf,
// cosf and powf(10, y) on x86-64 on every input where that library's two
// builds agree (all |x| <= 4 and |x| >= 120 for sin and cos, every y for
// the power). Plain double-precision arithmetic: no fused multiply-add, no
// x87 instruction. Results in round-to-nearest; the tuning calls them in
// that mode.
float sinFloat(float x);
float cosFloat(float x);
float pow10Float(float y);

}  // namespace morvek
