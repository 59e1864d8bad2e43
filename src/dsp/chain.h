// The Morvek effect: three resonant peaks per channel, an envelope-driven
// waveshaper, a turbo peak blended in with the level, a level-dependent gain
// and a tanh clipper. One envelope follower, fed by both channels, sets every
// level-dependent amount.
//
// A Chain is one instance's whole processing state. It knows nothing of any
// plug-in format; a binding owns one per instance.
#pragma once

#include <cstdint>

#include "biquad.h"
#include "lane_layout.h"

namespace morvek {

// Input samples are admitted into the chain within this magnitude (+60 dBFS);
// beyond it they are clamped, and NaN is read as silence, so no input can
// drive a state to infinity or NaN.
constexpr float kInputLimit = 1000.0f;

struct Chain {
    float sampleRate = 44100.0f;  // Hz, the rate the sections are tuned for
    float envFollower = 0.0f;     // smoothed input level, within [0, 1]
    Biquad p1L, p2L, p3L;         // the left channel's peaks, in signal order
    Biquad p1R, p2R, p3R;         // the right channel's peaks
    Biquad turboL, turboR;        // the turbo peak of each channel
    LaneCoefficients lanes;       // the coefficients as the vector block processes read them

    // Stores a new rate and retunes. The rate comes as the host gives it, in
    // either precision; a double is narrowed to the nearest float. A rate
    // that is not finite or not above 0 as a float (a double beyond a
    // float's range or too small for one among them) is refused (false) and
    // the previous rate and tuning stay in force. Every floating-point
    // operation on the rate, from its first check on, runs in the tuning
    // float mode, so that the host's rounding, exception masks and flags
    // reach none of them; the caller's mode, flags included, is restored
    // before returning.
    bool setSampleRate(float rate);
    bool setSampleRate(double rate);

    // Back to silence: the envelope and every filter state cleared, the
    // rate and the tuning kept.
    void reset();

    // Tunes the left sections for sampleRate and copies each into its right
    // twin, state included. A section whose centre frequency is at or above
    // half the rate, or whose tuning would not be stable, is set flat.
    void updateFilters();

    // Turns n stereo frames into n output frames (nothing for n <= 0). Any
    // count a format hands, signed or unsigned 32-bit, is taken as it is.
    // in[0], in[1] are the left and right input runs, out[0], out[1] the
    // output runs; they may be the same runs (in place). Runs in the audio
    // float mode and restores the caller's mode before returning.
    void process(int64_t n, const float* const in[], float* const out[]);
};

// The chain's eight sections, in lane order (see lane_layout.h): the one
// list of them for whatever visits every section.
inline constexpr Biquad Chain::* kSections[kLanes] = {&Chain::turboL, &Chain::p1L, &Chain::p2L, &Chain::p3L,
                                                     &Chain::turboR, &Chain::p1R, &Chain::p2R, &Chain::p3R};
static_assert(kSections[kLaneTurbo] == &Chain::turboL && kSections[kLanePeak1] == &Chain::p1L &&
                  kSections[kLanePeak2] == &Chain::p2L && kSections[kLanePeak3] == &Chain::p3L &&
                  kSections[kLanesPerChannel + kLaneTurbo] == &Chain::turboR,
              "the table follows the lane layout");

// How long a chain rings at its rate: the frames of silence after the
// loudest input it admits until its output and every filter state are zero
// or below 2^-120 (some 720 dB down; at some rates a section keeps cycling
// just above the smallest normal float, which flush-to-zero never reaches),
// measured on a copy in blocks of 256. The work is bounded whatever the
// rate: at most kTailBudget frames of silence are processed, and a chain
// still ringing then is reported unsettled, with frames = kTailBudget. At
// every rate up to 768 kHz and at the DSD rates (2.8 to 90 MHz) a chain
// settles well within it (at most some 5.4 million frames).
struct TailLength {
    uint32_t frames;
    bool settled;
};
constexpr uint32_t kTailBudget = uint32_t{1} << 24;
TailLength measureTail(const Chain& tuned);

// The waveshaper: an asymmetric polynomial of x * drive, clamped to [-1, 1].
float shape(float x, float drive);

}  // namespace morvek
