// The filter section on its own: pass-through, flatness at 0 dB, the gain
// at the centre measured from the section's own output, stability.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "dsp/biquad.h"

using morvek::Biquad;

namespace {

struct Tuning {
    float f0, q, g;
};
const Tuning kTunings[] = {{1100, 1.0f, 6}, {2700, 0.8f, 5}, {4300, 1.0f, 3}, {6200, 0.6f, 5},
                           {100, 4.0f, -12}, {15000, 0.3f, 9}};
const float kRates[] = {22050, 44100, 48000, 96000, 192000};

// Steady-state amplitude of the section's response to a sine at f: a least
// squares fit of a sine and a cosine to a long run after the transient.
double measuredGain(Biquad s, double fs, double f)
{
    const double pi = 3.14159265358979323846;
    const int settle = 20000, n = 100000;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (int i = 0; i < settle + n; ++i) {
        const double ph = 2 * pi * f * i / fs;
        const double y = s.process(static_cast<float>(std::sin(ph)));
        if (i >= settle) {
            const double si = std::sin(ph), co = std::cos(ph);
            ss += si * si;
            cc += co * co;
            sc += si * co;
            ys += y * si;
            yc += y * co;
        }
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return std::sqrt(a * a + b * b);
}

}  // namespace

TEST(Section, DefaultPassesEveryFiniteSampleUnchanged)
{
    Biquad s;
    for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 0.3f, 123.25f, -1e20f, FLT_MIN, FLT_MAX, -FLT_MAX}) {
        EXPECT_EQ(s.process(x), x);
        EXPECT_EQ(s.z1, 0.0f);
        EXPECT_EQ(s.z2, 0.0f);
    }
}

TEST(Section, ZeroGainIsFlat)
{
    for (float fs : kRates)
        for (const Tuning& t : kTunings) {
            Biquad s;
            s.peak(fs, t.f0 * fs / 96000.0f, t.q, 0.0f);
            EXPECT_EQ(s.b0, 1.0f);
            EXPECT_EQ(s.b1, s.a1);
            EXPECT_EQ(s.b2, s.a2);
            for (double f : {50.0, 1000.0, fs * 0.3})
                EXPECT_NEAR(measuredGain(s, fs, f), 1.0, 1e-4);
        }
}

TEST(Section, FeedForwardAndFeedbackFirstCoefficientsAgree)
{
    for (float fs : kRates)
        for (const Tuning& t : kTunings)
            for (float g : {t.g, -t.g, 0.5f, 24.0f}) {
                Biquad s;
                s.peak(fs, t.f0, t.q, g);
                EXPECT_EQ(s.b1, s.a1) << fs << " " << t.f0 << " " << g;
            }
}

TEST(Section, GainAtTheCentreIsTheGainInDecibels)
{
    for (float fs : {44100.0f, 48000.0f, 96000.0f})
        for (const Tuning& t : kTunings) {
            if (t.f0 >= 0.45f * fs)
                continue;
            Biquad s;
            s.peak(fs, t.f0, t.q, t.g);
            const double db = 20 * std::log10(measuredGain(s, fs, t.f0));
            EXPECT_NEAR(db, t.g, 0.01) << fs << " " << t.f0;
            // Far from the centre the section is nearly transparent.
            const double far = t.f0 > 1000 ? 20.0 : fs * 0.45;
            EXPECT_NEAR(20 * std::log10(measuredGain(s, fs, far)), 0.0, 0.3) << fs << " " << t.f0;
        }
}

TEST(Section, StableBelowHalfTheRateAndDivergentJustAbove)
{
    const float fs = 48000;
    for (const Tuning& t : kTunings)
        for (float f0 : {20.0f, 1000.0f, 10000.0f, 20000.0f, 23500.0f}) {
            Biquad s;
            s.peak(fs, f0, t.q, t.g);
            EXPECT_TRUE(s.stable()) << f0;
            s.process(1.0f);
            for (int i = 0; i < 100000; ++i)
                s.process(0.0f);
            EXPECT_LT(std::fabs(s.z1) + std::fabs(s.z2), 1e-6f) << f0;
        }
    // Between half the rate and the rate the tuning is unstable and the
    // impulse response grows: the reason the chain refuses such tunings.
    Biquad s;
    s.peak(fs, 30000.0f, 1.0f, 6.0f);
    EXPECT_FALSE(s.stable());
    float y = s.process(1.0f);
    for (int i = 0; i < 50; ++i)
        y = s.process(0.0f);
    EXPECT_GT(std::fabs(y), 1e3f);
}

TEST(Section, RetuningKeepsTheState)
{
    Biquad s;
    s.peak(48000, 1100, 1, 6);
    for (float x : {0.5f, -0.25f, 0.75f})
        s.process(x);
    const float z1 = s.z1, z2 = s.z2;
    ASSERT_NE(z1, 0.0f);
    s.peak(96000, 4300, 0.5f, -3);
    EXPECT_EQ(s.z1, z1);
    EXPECT_EQ(s.z2, z2);
    s.flat();
    EXPECT_EQ(s.z1, z1);
    EXPECT_EQ(s.z2, z2);
}
