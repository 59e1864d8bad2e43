// The bypass the VST 3, CLAP and LV2 bindings offer, the same in each: a
// short linear crossfade between the chain's output and the dry input,
// started at the frame a change takes effect and reversible mid-fade. The
// chain keeps running on the input while bypassed, so that switching back
// on gives exactly the output it would have given had it never been
// bypassed. Outside a fade the output is selected, not computed: the
// chain's output or the input, to the bit.
//
// The parameter values come from the host as doubles or floats. A binding
// computes nothing in the host's floating-point mode, so the tests of a
// value against a threshold here work on the bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "dsp/chain.h"

namespace morvek::plugin {

// Whether v >= threshold, for a threshold of 0 or above, on the bits: for
// non-negative numbers their order is that of their bits. NaN is never at
// least anything; -0 and every negative number are below any threshold
// above 0.
inline bool atLeast(double v, double threshold)
{
    uint64_t bits, t;
    std::memcpy(&bits, &v, sizeof bits);
    std::memcpy(&t, &threshold, sizeof t);
    return (bits >> 63) == 0 && bits <= 0x7FF0000000000000u && bits >= t;
}

// Whether v > 0, on the bits (NaN is not).
inline bool above0(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits != 0 && bits <= 0x7F800000u;
}

// One instance's bypass: the target the host set, where the fade stands,
// and the hand-over of values between the host's main thread (state
// loads, state saves, value queries) and its audio thread (changes in the
// audio stream). Lives in an instance made by create(); no call allocates,
// locks or calls the system.
class Bypass {
public:
    // The frames kept on the side per pass while fading or bypassed: the
    // dry input of a fade, or the chain's discarded output.
    static constexpr int64_t kChunk = 256;

    // Back to a fresh instance's: not bypassed, nothing pending.
    void clear();

    // The fade's length for the chain's rate: round(rate / 100) frames
    // (10 ms), at least 1 and at most 2^31. Computed in the tuning mode.
    // The fade, if one runs, ends at its target.
    void setRate(const Chain& chain);
    uint32_t fadeFrames() const { return length_; }

    // Main thread: a value from a loaded state, taken up by the audio
    // thread at its next call (take), and shown at once.
    void load(bool bypassed);
    // Main thread: the value as the host should see it (saved, queried).
    bool shown() const { return shown_.load(std::memory_order_acquire); }

    // Audio thread (or whichever thread the format has the instance's
    // changes come on): a loaded value taken up, if one is pending.
    void take();
    // A change: the new target, faded to from the next frame processed.
    void set(bool bypassed);
    bool target() const { return target_; }
    // Activation: a loaded value taken up, and the fade at its target, so
    // that an instance starts in its position without a fade.
    void settle();

    // n frames through the chain and the fade (nothing for n <= 0): in and
    // out as the chain takes them (in place allowed). With the fade at
    // "processing" this is the chain's process alone. Runs in the audio
    // float mode and restores the caller's mode.
    void process(Chain& chain, int64_t n, const float* const in[2], float* const out[2]);

private:
    uint32_t length_ = 441;  // the fade's frames
    uint32_t position_ = 0;  // 0: the chain's output, length_: the input
    bool target_ = false;    // bypassed
    std::atomic<int8_t> pending_{-1};  // a loaded value (0 or 1) not yet taken, or -1
    std::atomic<bool> shown_{false};
    float side_[2][kChunk];

    static_assert(__atomic_always_lock_free(sizeof(int8_t), 0) && __atomic_always_lock_free(sizeof(bool), 0),
                  "the hand-over takes no lock");
};

}  // namespace morvek::plugin
