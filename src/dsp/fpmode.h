// The floating-point modes the module computes in, each set for the duration
// of one call into the module and the caller's mode restored on leaving.
//
// The audio callback: a decaying tail drives filter states and the envelope
// through subnormal numbers, which cost many times more per operation on
// most processors; flushed, they become zeros instead. The mode also fixes
// the rounding (to nearest) and masks every exception, so the output does
// not depend on what the host left in the control register.
//
// The tuning: the processor's default mode, whatever the host left set:
// round to nearest, every exception masked (or disabled), subnormal numbers
// kept. A host in another rounding mode would otherwise get other
// coefficients, and one with an exception unmasked a trap inside the tuning.
//
// Every processor the module is built for has its branch here: one without
// would compute in whatever mode the host left, so it does not compile.
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <xmmintrin.h>
#elif !defined(__aarch64__) && !defined(__wasm__)
#error "no floating-point mode for this processor: add its control register here"
#endif

namespace morvek {

#if defined(__wasm__)
// WebAssembly has no floating-point control register: it always rounds to
// nearest, traps on no floating-point operation, raises no flags and keeps
// subnormal numbers, which is the tuning mode as it stands. The audio mode's
// flush is done by the WebAssembly block process's own arithmetic
// (wasm/lanes_wasm.h), so its scope has nothing to set either.
class NoFloatMode {
public:
    // Not trivial, so that a scope that holds one is not an unused variable.
    NoFloatMode() {}
    ~NoFloatMode() {}
    NoFloatMode(const NoFloatMode&) = delete;
    NoFloatMode& operator=(const NoFloatMode&) = delete;
};
typedef NoFloatMode AudioFloatMode;
typedef NoFloatMode TuningFloatMode;
#else

#if defined(__aarch64__)
typedef uint64_t FloatControlWord;  // FPCR
inline FloatControlWord readFloatControl()
{
    FloatControlWord v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
}
inline void writeFloatControl(FloatControlWord v)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(v));
}
// FPSR: the cumulative exception flags, which x86 keeps in MXCSR beside the
// controls. A mode's scope keeps them too, so that the module's arithmetic
// raises no flag the host can see.
typedef uint64_t FloatStatusWord;
inline FloatStatusWord readFloatStatus()
{
    FloatStatusWord v;
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(v));
    return v;
}
inline void writeFloatStatus(FloatStatusWord v)
{
    __asm__ __volatile__("msr fpsr, %0" : : "r"(v));
}
#else
typedef unsigned FloatControlWord;  // MXCSR, the exception flags included
inline FloatControlWord readFloatControl()
{
    return _mm_getcsr();
}
inline void writeFloatControl(FloatControlWord v)
{
    _mm_setcsr(v);
}
#endif

// The caller's control register (on aarch64 its status register too) is
// saved on entering the scope and written back, exception flags and all, on
// leaving it. Only what reads memory, or is called, stays between the two
// writes for certain: the compiler does not know that an operation on values
// in registers depends on the control register, and may move it across
// either write. Such operations go in a function the compiler cannot see
// into (chain.cpp's rate functions).
template <FloatControlWord Word>
class ScopedFloatMode {
public:
    static constexpr FloatControlWord kWord = Word;

#if defined(__aarch64__)
    ScopedFloatMode() : saved_(readFloatControl()), status_(readFloatStatus()) { writeFloatControl(Word); }
    ~ScopedFloatMode()
    {
        writeFloatControl(saved_);
        writeFloatStatus(status_);
    }
#else
    ScopedFloatMode() : saved_(readFloatControl()) { writeFloatControl(Word); }
    ~ScopedFloatMode() { writeFloatControl(saved_); }
#endif
    ScopedFloatMode(const ScopedFloatMode&) = delete;
    ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;

private:
    FloatControlWord saved_;
#if defined(__aarch64__)
    FloatStatusWord status_;
#endif
};

#if defined(__aarch64__)
// FPCR: round to nearest (RMode 0), every trap disabled, NaNs propagated,
// the standard half-precision format; the audio mode adds flush-to-zero
// (FZ, bit 24).
//
// FZ is the only flushing control aarch64 has: it makes subnormal results
// zero and also reads subnormal operands of floating-point instructions as
// zero. So it does what x86's flush-to-zero and denormals-are-zero do
// together, and a subnormal input sample gives the same output bits on both
// processors: it enters the chain unchanged (admitting it compares it and
// moves it, as it does on x86) and counts as zero in the first arithmetic
// that reads it.
typedef ScopedFloatMode<uint64_t{1} << 24> AudioFloatMode;
typedef ScopedFloatMode<0> TuningFloatMode;
#else
// MXCSR: all exceptions masked (0x1F80), round to nearest, flush-to-zero
// (0x8000), denormals-are-zero (0x0040). The tuning's arithmetic is SSE2
// only, so the x87 unit's precision does not reach it.
typedef ScopedFloatMode<0x9FC0u> AudioFloatMode;
typedef ScopedFloatMode<0x1F80u> TuningFloatMode;
#endif

#endif  // __wasm__

}  // namespace morvek
