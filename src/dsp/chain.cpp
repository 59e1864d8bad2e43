#include "chain.h"

#include <cmath>
#include <initializer_list>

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
    if (!(std::isfinite(rate) && rate > 0.0f))
        return false;
    sampleRate = rate;
    updateFilters();
    return true;
}

void Chain::reset()
{
    envFollower = 0.0f;
    for (Biquad* s : {&p1L, &p2L, &p3L, &p1R, &p2R, &p3R, &turboL, &turboR}) {
        s->z1 = 0.0f;
        s->z2 = 0.0f;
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

void Chain::process(int32_t n, const float* const in[], float* const out[])
{
    if (n <= 0)
        return;
    AudioFloatMode mode;
    // The block processes count a little past their last frame: the longest
    // blocks go in parts, which gives the same bits.
    constexpr int32_t kMost = 1 << 30;
    for (int32_t done = 0; done < n;) {
        const int32_t part = n - done < kMost ? n - done : kMost;
        const float* const i[2] = {in[0] + done, in[1] + done};
        float* const o[2] = {out[0] + done, out[1] + done};
        processBlock(*this, part, i, o);
        done += part;
    }
}

}  // namespace morvek
