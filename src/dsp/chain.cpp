#include "chain.h"

#include <cmath>
#include <cstring>

#include "block_processes.h"
#include "fpmode.h"
#include "stages.h"

// Fast-math would let the compiler reorder and fuse the audio path, whose
// output is defined to the bit; refuse to build that way.
#ifdef __FAST_MATH__
#error "the audio path must not be compiled with fast-math"
#endif

namespace morvek {

namespace {

struct Tuning {
    float f0;      // centre frequency, Hz
    float q;
    float gainDb;
};

constexpr Tuning kPeak1{1100.0f, 1.0f, 6.0f};
constexpr Tuning kPeak2{2700.0f, 0.8f, 5.0f};
constexpr Tuning kPeak3{4300.0f, 1.0f, 3.0f};
constexpr Tuning kTurbo{6200.0f, 0.6f, 5.0f};

// The operations on a rate the host hands in, each in a function the
// compiler neither inlines nor looks into. An operation on a value in a
// register reads no memory, so the compiler may otherwise put it anywhere
// before its first use: after the write that restores the host's control
// register, where the host's rounding, masks and flags apply (it did so with
// the narrowing). A call it cannot see into stays between the two writes of
// the register, and what the function does with it. The test
// check_rate_mode.py holds the built modules to this.
#if defined(__clang__)
#define MORVEK_OPAQUE __attribute__((noinline, optnone))
#else
#define MORVEK_OPAQUE __attribute__((noipa))
#endif

MORVEK_OPAQUE float narrowed(double rate)
{
    return static_cast<float>(rate);
}

MORVEK_OPAQUE bool usable(float rate)
{
    return std::isfinite(rate) && rate > 0.0f;
}

void tune(Biquad& section, float fs, const Tuning& t)
{
    if (t.f0 < 0.5f * fs) {
        section.peak(fs, t.f0, t.q, t.gainDb);
        if (section.stable())
            return;
    }
    section.flat();
}

}  // namespace

float shape(float x, float drive)
{
    return shapeLanes(pairOf(x, 0.0f), drive)[0];
}

bool Chain::setSampleRate(float rate)
{
    TuningFloatMode mode;
    if (!usable(rate))
        return false;
    sampleRate = rate;
    updateFilters();
    return true;
}

bool Chain::setSampleRate(double rate)
{
    TuningFloatMode mode;
    const float fs = narrowed(rate);
    if (!usable(fs))
        return false;
    sampleRate = fs;
    updateFilters();
    return true;
}

void Chain::reset()
{
    envFollower = 0.0f;
    for (Biquad Chain::* s : kSections) {
        (this->*s).z1 = 0.0f;
        (this->*s).z2 = 0.0f;
    }
}

void Chain::updateFilters()
{
    TuningFloatMode mode;
    tune(p1L, sampleRate, kPeak1);
    tune(p2L, sampleRate, kPeak2);
    tune(p3L, sampleRate, kPeak3);
    tune(turboL, sampleRate, kTurbo);
    p1R = p1L;
    p2R = p2L;
    p3R = p3L;
    turboR = turboL;
    layOutLanes(*this);
}

void Chain::process(int64_t n, const float* const in[], float* const out[])
{
    if (n <= 0)
        return;
    AudioFloatMode mode;
    // The block processes take signed 32-bit counts and count a little past
    // their last frame: longer blocks go in parts, which gives the same bits.
    constexpr int64_t kMost = int64_t{1} << 30;
    for (int64_t done = 0; done < n;) {
        const int32_t part = static_cast<int32_t>(n - done < kMost ? n - done : kMost);
        const float* const i[2] = {in[0] + done, in[1] + done};
        float* const o[2] = {out[0] + done, out[1] + done};
        processBlock(*this, part, i, o);
        done += part;
    }
}

TailLength measureTail(const Chain& tuned)
{
    // The comparisons run in the audio mode too, whatever the caller's.
    AudioFloatMode mode;
    Chain c = tuned;
    c.reset();
    constexpr int32_t kBlock = 256;
    constexpr float kNegligible = 0x1.0p-120f;
    float l[kBlock], r[kBlock];
    for (int32_t k = 0; k < kBlock; ++k) {
        l[k] = (k & 1) ? kInputLimit : -kInputLimit;
        r[k] = -l[k];
    }
    const float* const in[2] = {l, r};
    float* const out[2] = {l, r};
    c.process(kBlock, in, out);
    static_assert(kTailBudget % kBlock == 0, "the budget is whole blocks");
    for (uint32_t frames = kBlock; frames <= kTailBudget; frames += kBlock) {
        std::memset(l, 0, sizeof l);
        std::memset(r, 0, sizeof r);
        c.process(kBlock, in, out);
        bool zero = true;
        for (int32_t k = 0; k < kBlock; ++k)
            zero = zero && std::fabs(l[k]) <= kNegligible && std::fabs(r[k]) <= kNegligible;
        for (Biquad Chain::* s : kSections)
            zero = zero && std::fabs((c.*s).z1) <= kNegligible && std::fabs((c.*s).z2) <= kNegligible;
        if (zero)
            return {frames, true};
    }
    return {kTailBudget, false};
}

}  // namespace morvek
