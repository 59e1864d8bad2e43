#include "chain.h"

#include <cmath>

#include "fpmode.h"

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

// NaN becomes silence, anything beyond the limit is clamped to it; every
// sample within the limit passes unchanged.
inline float admit(float x)
{
    if (x >= -kInputLimit && x <= kInputLimit)
        return x;
    if (x > kInputLimit)
        return kInputLimit;
    if (x < -kInputLimit)
        return -kInputLimit;
    return 0.0f;
}

}  // namespace

float shape(float x, float drive)
{
    const float a = x * drive;
    const float a2 = a * a;
    const float a3 = a2 * a;
    const float a5 = a3 * a2;
    float y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    if (y > 1.0f)
        y = 1.0f;
    if (y < -1.0f)
        y = -1.0f;
    return y;
}

bool Chain::setSampleRate(float rate)
{
    if (!(std::isfinite(rate) && rate > 0.0f))
        return false;
    sampleRate = rate;
    updateFilters();
    return true;
}

void Chain::updateFilters()
{
    tune(p1L, sampleRate, kPeak1);
    tune(p2L, sampleRate, kPeak2);
    tune(p3L, sampleRate, kPeak3);
    tune(turboL, sampleRate, kTurbo);
    p1R = p1L;
    p2R = p2L;
    p3R = p3L;
    turboR = turboL;
}

void Chain::process(int32_t n, const float* const in[], float* const out[])
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];
    AudioFloatMode mode;

    // The envelope is kept in a local so that the output stores, which may
    // alias any float, do not force it through memory on every frame.
    float env = envFollower;
    for (int32_t i = 0; i < n; ++i) {
        float L = admit(inL[i]);
        float R = admit(inR[i]);

        const float level = 0.5f * (fabsf(L) + fabsf(R));
        env = env + (level - env) * 0.001f;
        if (env < 0.0f)
            env = 0.0f;
        if (env > 1.0f)
            env = 1.0f;

        const float drive = (env * 6.0f + 1.0f) + (env * env) * 4.0f;

        L = p3L.process(p2L.process(p1L.process(L)));
        R = p3R.process(p2R.process(p1R.process(R)));

        L = shape(L, drive);
        R = shape(R, drive);

        const float blend = 0.7f * env;
        const float tL = turboL.process(L);
        const float tR = turboR.process(R);
        L = tL * blend + (1.0f - blend) * L;
        R = tR * blend + (1.0f - blend) * R;

        const float gain = env * 0.8f + 1.0f;
        L = L * gain;
        R = R * gain;

        outL[i] = tanhf(L * 0.8f);
        outR[i] = tanhf(R * 0.8f);
    }
    envFollower = env;
}

}  // namespace morvek
