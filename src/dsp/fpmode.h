// The floating-point modes the module computes in, each set for the duration
// of one call into the module and the caller's mode restored on leaving.
//
// The audio callback: a decaying tail drives filter states and the envelope
// through subnormal numbers, which cost many times more per operation on x86
// processors; with flush-to-zero and denormals-are-zero they become zeros
// instead. The mode also fixes the rounding (to nearest) and masks every
// exception, so the output does not depend on what the host left in the
// control register.
//
// The tuning: the processor's default mode, whatever the host left set:
// round to nearest, every exception masked, subnormal numbers kept. A host
// in another rounding mode would otherwise get other coefficients, and one
// with an exception unmasked a trap inside the tuning. The tuning's
// arithmetic is SSE2 only, so the x87 unit's precision does not reach it.
#pragma once

#if defined(__SSE__) || defined(_M_X64) || defined(_M_AMD64)
#include <xmmintrin.h>

namespace morvek {

template <unsigned Csr>
class ScopedFloatMode {
public:
    static constexpr unsigned kCsr = Csr;

    ScopedFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(Csr); }
    ~ScopedFloatMode() { _mm_setcsr(saved_); }
    ScopedFloatMode(const ScopedFloatMode&) = delete;
    ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;

private:
    unsigned saved_;
};

// All exceptions masked (0x1F80), round to nearest, flush-to-zero (0x8000),
// denormals-are-zero (0x0040).
typedef ScopedFloatMode<0x9FC0u> AudioFloatMode;
// All exceptions masked, round to nearest.
typedef ScopedFloatMode<0x1F80u> TuningFloatMode;

}  // namespace morvek

#else

namespace morvek {

// No known control register on this processor: the caller's mode is used.
class ScopedFloatMode {
public:
    ScopedFloatMode() = default;
    ScopedFloatMode(const ScopedFloatMode&) = delete;
    ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;
};
typedef ScopedFloatMode AudioFloatMode;
typedef ScopedFloatMode TuningFloatMode;

}  // namespace morvek

#endif
