// The floating-point mode the audio path runs in, set for the duration of one
// audio callback and the caller's mode restored on leaving.
//
// A decaying tail drives filter states and the envelope through subnormal
// numbers, which cost many times more per operation on x86 processors; with
// flush-to-zero and denormals-are-zero they become zeros instead. The mode
// also fixes the rounding (to nearest) and masks every exception, so the
// output does not depend on what the host left in the control register.
#pragma once

#if defined(__SSE__) || defined(_M_X64) || defined(_M_AMD64)
#include <xmmintrin.h>

namespace morvek {

class AudioFloatMode {
public:
    // All exceptions masked (0x1F80), round to nearest, flush-to-zero
    // (0x8000), denormals-are-zero (0x0040).
    static constexpr unsigned kAudioCsr = 0x9FC0u;

    AudioFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(kAudioCsr); }
    ~AudioFloatMode() { _mm_setcsr(saved_); }
    AudioFloatMode(const AudioFloatMode&) = delete;
    AudioFloatMode& operator=(const AudioFloatMode&) = delete;

private:
    unsigned saved_;
};

}  // namespace morvek

#else

namespace morvek {

// No known control register on this processor: the caller's mode is used.
class AudioFloatMode {
public:
    AudioFloatMode() = default;
    AudioFloatMode(const AudioFloatMode&) = delete;
    AudioFloatMode& operator=(const AudioFloatMode&) = delete;
};

}  // namespace morvek

#endif
