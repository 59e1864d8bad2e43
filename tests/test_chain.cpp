// The effect's chain, driven directly: the envelope, the waveshaper, the
// tuning at every rate, channel symmetry, in-place processing, the retune's
// state copy, and what happens on the way into silence.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/chain.h"
#include "dsp/fpmode.h"
#include "dsp/block_processes.h"
#include "dsp/vtanh.h"
#include "float_modes.h"
#include "plain_chain.h"
#include "signals.h"
#include "unusable_rates.h"

using morvek::Biquad;
using morvek::Chain;
using morvek::shape;

namespace {

Stereo run(Chain& c, const Stereo& in, int32_t block = 512)
{
    Stereo out(in.size());
    for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block)) {
        const int32_t n = static_cast<int32_t>(std::min(in.size() - pos, static_cast<size_t>(block)));
        const float* i[2] = {&in.l[pos], &in.r[pos]};
        float* o[2] = {&out.l[pos], &out.r[pos]};
        c.process(n, i, o);
    }
    return out;
}

Stereo runPlain(plain::Effect& p, const Stereo& in)
{
    Stereo out(in.size());
    morvek::AudioFloatMode mode;
    p.run(static_cast<int64_t>(in.size()), in.l.data(), in.r.data(), out.l.data(), out.r.data());
    return out;
}

bool sameBits(const Biquad& a, const Biquad& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool isFlat(const Biquad& s)
{
    return s.b0 == 1.0f && s.b1 == 0.0f && s.b2 == 0.0f && s.a1 == 0.0f && s.a2 == 0.0f;
}
bool subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }
float bitsToFloat(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The block processes Chain::process picks from.
struct BlockProcess {
    const char* name;
    void (*path)(Chain&, int32_t, const float* const[], float* const[]);
    bool available;
};

std::vector<BlockProcess> blockProcesses()
{
#if defined(__x86_64__)
    return {{"4 lanes", morvek::processBlock4, true}, {"AVX2", morvek::processBlockAvx2, morvek::haveAvx2()}};
#else
    return {{"4 lanes", morvek::processBlock4, true}};
#endif
}

// The signal through one block process in blocks of the given size, in the
// audio float mode.
Stereo runPath(const BlockProcess& p, float fs, const Stereo& in, int32_t block)
{
    Chain c;
    c.setSampleRate(fs);
    Stereo out(in.size());
    morvek::AudioFloatMode mode;
    for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block)) {
        const int32_t n = static_cast<int32_t>(std::min(in.size() - pos, static_cast<size_t>(block)));
        const float* i[2] = {&in.l[pos], &in.r[pos]};
        float* o[2] = {&out.l[pos], &out.r[pos]};
        p.path(c, n, i, o);
    }
    return out;
}

}  // namespace

TEST(Envelope, FollowsAConstantLevel)
{
    Chain c;
    Stereo one = constant(1, 1.0f, -1.0f);
    run(c, one);
    EXPECT_EQ(c.envFollower, 0.001f);
    run(c, constant(999, 1.0f, -1.0f));
    EXPECT_NEAR(c.envFollower, 1.0 - std::pow(0.999, 1000), 1e-5);  // about 0.632
    run(c, constant(30000, 1.0f, 1.0f));
    // At level 1 the step eventually rounds away just short of 1.
    EXPECT_EQ(c.envFollower, 1.0f - 500.0f * 0x1.0p-24f);
    run(c, constant(1000, 1.0f, 1.0f));
    EXPECT_EQ(c.envFollower, 1.0f - 500.0f * 0x1.0p-24f);
}

TEST(Envelope, ReachesTheClampAtLevelTwoAfter693Frames)
{
    Chain c;
    run(c, constant(692, 2.0f, 2.0f), 1);
    EXPECT_LT(c.envFollower, 1.0f);
    run(c, constant(1, 2.0f, 2.0f));
    EXPECT_EQ(c.envFollower, 1.0f);
    run(c, constant(5000, 1000.0f, -1000.0f));
    EXPECT_EQ(c.envFollower, 1.0f);
}

// A count of no frames, or below, touches neither the output nor the state.
TEST(Chain, NoFramesDoNothing)
{
    Chain c;
    c.setSampleRate(48000.0f);
    run(c, music(1000, 48000, 0.8, 5));
    const Chain before = c;
    Stereo in = music(16, 48000, 0.8, 6), out = constant(16, 42.0f, 42.0f);
    const float* i[2] = {in.l.data(), in.r.data()};
    float* o[2] = {out.l.data(), out.r.data()};
    for (int32_t n : {0, -1, -4096, INT32_MIN})
        c.process(n, i, o);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
    for (size_t k = 0; k < out.size(); ++k)
        ASSERT_TRUE(out.l[k] == 42.0f && out.r[k] == 42.0f) << k;
}

TEST(Envelope, SilenceAtRestStaysSilent)
{
    Chain c;
    c.setSampleRate(48000.0f);
    Stereo out = run(c, Stereo(4096));
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE(out.l[i] == 0.0f && out.r[i] == 0.0f);
    // Flushed, the last step rounds to nothing: the envelope rests at a
    // tiny normal value, which changes no output sample.
    EXPECT_LT(c.envFollower, 1e-30f);
}

TEST(Shape, Values)
{
    struct Case {
        float x, drive, expected;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f},       // 1.78 before the clamp
        {-1.0f, 1.0f, -0.88f},    // the lower half is flatter
        {-2.0f, 1.0f, -1.0f},
        {0.5f, 2.0f, 1.0f},       // only the product matters
        {0.0f, 1.0f, 0.0f},
        {0.0f, 11.0f, 0.0f},
        {0.1f, 1.0f, 0.1047508f},   // 0.1 + 0.0045 + 0.00025 + 0.0000008
        {-0.1f, 1.0f, -0.0957508f}, // -0.1 + 0.0045 - 0.00025 - 0.0000008
    };
    for (const Case& c : cases)
        EXPECT_NEAR(shape(c.x, c.drive), c.expected, 2e-6f) << c.x << " * " << c.drive;

    // The upper clamp takes over from about 0.69, the lower only from -1.09.
    EXPECT_LT(shape(0.68f, 1.0f), 1.0f);
    EXPECT_EQ(shape(0.70f, 1.0f), 1.0f);
    EXPECT_GT(shape(-1.08f, 1.0f), -1.0f);
    EXPECT_EQ(shape(-1.10f, 1.0f), -1.0f);

    // Rising steadily between the clamps.
    float prev = -1.0f;
    for (float a = -1.09f; a < 0.69f; a += 0.001f) {
        const float y = shape(a, 1.0f);
        EXPECT_GE(y, prev) << a;
        prev = y;
    }
}

TEST(Chain, SectionsAreTunedOrFlatAndStableAtEveryRate)
{
    const float centres[] = {1100, 2700, 4300, 6200};
    std::vector<float> rates = {1.0e-30f, 0.5f, 1000, 2199, 2200, 5400, 8600, 12400, 11025,
                                22050, 44100, 48000, 96000, 192000, 768000, 1e7f, 1e38f};
    for (float f0 : centres) {
        rates.push_back(2 * f0);
        rates.push_back(std::nextafter(2 * f0, 0.0f));
        rates.push_back(std::nextafter(2 * f0, 1e9f));
    }
    for (float fs = 1000; fs <= 768000; fs *= 1.05f)
        rates.push_back(fs);

    for (float fs : rates) {
        Chain c;
        ASSERT_TRUE(c.setSampleRate(fs)) << fs;
        const Biquad* left[] = {&c.p1L, &c.p2L, &c.p3L, &c.turboL};
        const Biquad* right[] = {&c.p1R, &c.p2R, &c.p3R, &c.turboR};
        for (int k = 0; k < 4; ++k) {
            const Biquad& s = *left[k];
            EXPECT_TRUE(isFlat(s) || s.stable()) << fs << " " << centres[k];
            if (centres[k] >= 0.5f * fs) {
                EXPECT_TRUE(isFlat(s)) << fs << " " << centres[k];
            }
            if (centres[k] < 0.45f * fs && fs < 1e7f) {
                EXPECT_FALSE(isFlat(s)) << fs << " " << centres[k];
            }
            EXPECT_TRUE(sameBits(s, *right[k]));
        }
    }
}

TEST(Chain, TunedLikeThePlainFormAtUsableRates)
{
    for (float fs : {22050.0f, 44100.0f, 48000.0f, 96000.0f, 12401.0f}) {
        Chain c;
        c.setSampleRate(fs);
        plain::Effect p;
        p.setRate(fs);
        static_assert(sizeof(plain::Section) == sizeof(Biquad), "same fields");
        EXPECT_EQ(std::memcmp(&c.p1L, &p.p1L, sizeof(Biquad)), 0) << fs;
        EXPECT_EQ(std::memcmp(&c.p2L, &p.p2L, sizeof(Biquad)), 0) << fs;
        EXPECT_EQ(std::memcmp(&c.p3L, &p.p3L, sizeof(Biquad)), 0) << fs;
        EXPECT_EQ(std::memcmp(&c.turboL, &p.tL, sizeof(Biquad)), 0) << fs;
    }
}

TEST(Chain, RefusesUnusableRatesAndKeepsTheTuning)
{
    Chain c;
    ASSERT_TRUE(c.setSampleRate(48000.0f));
    const Chain before = c;
    for (float fs : unusableRates<float>()) {
        EXPECT_FALSE(c.setSampleRate(fs)) << fs;
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << fs;
    }
    // A double is judged as the float it narrows to: beyond a float's range,
    // or below half its smallest subnormal, it is refused.
    for (double fs : unusableRates<double>()) {
        EXPECT_FALSE(c.setSampleRate(fs)) << fs;
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << fs;
    }
}

TEST(Chain, ADoubleRateIsNarrowedToTheNearestFloat)
{
    for (double fs : {44100.3, 48000.0, 1234.5678, 3.4028235e38, 1.0e-40 + 1e-60}) {
        Chain c;
        ASSERT_TRUE(c.setSampleRate(fs)) << fs;
        EXPECT_EQ(c.sampleRate, static_cast<float>(fs)) << fs;  // narrowed here in the default mode
    }
}

TEST(Chain, IdenticalChannelsGiveIdenticalOutput)
{
    Stereo in = music(48000, 48000, 1.5, 7);
    in.r = in.l;
    for (bool tuned : {false, true}) {
        Chain c;
        if (tuned)
            c.setSampleRate(48000.0f);
        Stereo out = run(c, in, 333);
        EXPECT_EQ(out.l, out.r);
    }
}

TEST(Chain, InPlaceEqualsSeparateBuffers)
{
    const Stereo in = music(20000, 44100, 2.0, 8);
    Chain a, b;
    a.setSampleRate(44100.0f);
    b.setSampleRate(44100.0f);
    const Stereo separate = run(a, in, 100);
    Stereo buf = in;
    for (size_t pos = 0; pos < buf.size(); pos += 100) {
        float* io[2] = {&buf.l[pos], &buf.r[pos]};
        b.process(100, io, io);
    }
    EXPECT_EQ(buf.l, separate.l);
    EXPECT_EQ(buf.r, separate.r);
}

TEST(Chain, PassesThePeaksUntouchedBeforeTheFirstRetune)
{
    const Stereo in = music(20000, 44100, 0.8, 9);
    Chain c;
    plain::Effect untuned, tuned;
    tuned.retune();
    const Stereo out = run(c, in);
    const Stereo want = runPlain(untuned, in);
    EXPECT_EQ(out.l, want.l);
    EXPECT_EQ(out.r, want.r);
    EXPECT_NE(out.l, runPlain(tuned, in).l);
}

TEST(Chain, RetuneCopiesEachLeftSectionIntoItsRightTwin)
{
    Chain c;
    c.setSampleRate(48000.0f);
    run(c, noise(1000, 0.5, 10));
    ASSERT_NE(c.p1L.z1, c.p1R.z1);
    const Chain before = c;
    c.updateFilters();
    EXPECT_TRUE(sameBits(c.p1L, before.p1L));
    EXPECT_TRUE(sameBits(c.p1R, before.p1L));
    EXPECT_TRUE(sameBits(c.p2R, before.p2L));
    EXPECT_TRUE(sameBits(c.p3R, before.p3L));
    EXPECT_TRUE(sameBits(c.turboR, before.turboL));
    EXPECT_EQ(c.envFollower, before.envFollower);
}

TEST(Chain, ADecayingTailNeverGoesSubnormal)
{
    Chain c;
    c.setSampleRate(48000.0f);
    run(c, music(4800, 48000, 1.0, 11));
    Stereo silence(512);
    for (int block = 0; block < 2000; ++block) {  // about 21 s
        const Stereo out = run(c, silence);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_FALSE(subnormal(out.l[i]) || subnormal(out.r[i])) << block;
        ASSERT_FALSE(subnormal(c.envFollower)) << block;
        for (const Biquad* s : {&c.p1L, &c.p2L, &c.p3L, &c.p1R, &c.p2R, &c.p3R, &c.turboL, &c.turboR})
            ASSERT_FALSE(subnormal(s->z1) || subnormal(s->z2)) << block;
    }
    // Flushed, the last step rounds to nothing: the envelope rests at a
    // tiny normal value, which changes no output sample.
    EXPECT_LT(c.envFollower, 1e-30f);
}

// Each block process the module may pick, against the plain form, bit for
// bit: every signal, rate and block size of the exactness checks, including
// the sizes around the wavefront's depth and the clipper's chunk.
TEST(Paths, EachIsBitIdenticalToThePlainForm)
{
    // Both vector processes are eight steps deep and run in chunks of 128
    // steps, the last one up to 160, in groups of four. 0: random sizes.
    const int32_t blocks[] = {1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 119, 120, 121, 152, 153, 255, 256, 257, 4096, 0};
    for (const BlockProcess& p : blockProcesses()) {
        if (!p.available) {
            std::printf("skipping %s: the processor lacks AVX2\n", p.name);
            continue;
        }
        for (float fs : {22050.0f, 44100.0f, 48000.0f, 96000.0f})
            for (const NamedSignal& sig : ordinarySignals(fs, 12000)) {
                plain::Effect ref;
                ref.setRate(fs);
                const Stereo want = runPlain(ref, sig.signal);
                for (int32_t block : blocks)
                    for (bool inPlace : {false, true}) {
                        Chain c;
                        c.setSampleRate(fs);
                        Stereo buf = sig.signal, out(sig.signal.size());
                        Rng rng(static_cast<uint64_t>(block) + 99);
                        morvek::AudioFloatMode mode;
                        for (size_t pos = 0; pos < buf.size();) {
                            int32_t n = block ? block : rng.between(1, 700);
                            n = static_cast<int32_t>(std::min(buf.size() - pos, static_cast<size_t>(n)));
                            const float* i[2] = {&buf.l[pos], &buf.r[pos]};
                            float* o[2] = {inPlace ? &buf.l[pos] : &out.l[pos], inPlace ? &buf.r[pos] : &out.r[pos]};
                            p.path(c, n, i, o);
                            pos += static_cast<size_t>(n);
                        }
                        const Stereo& got = inPlace ? buf : out;
                        ASSERT_TRUE(std::memcmp(got.l.data(), want.l.data(), want.size() * 4) == 0 &&
                                    std::memcmp(got.r.data(), want.r.data(), want.size() * 4) == 0)
                            << p.name << " " << sig.name << " at " << fs << " block " << block
                            << (inPlace ? " in place" : "");
                    }
            }
    }
}

// A NaN in the input is read as silence: the output is, bit for bit, that of
// the same input with zeros in its place, on each block process, whatever the
// NaN's sign and payload, in one channel or both, alone or in a run.
TEST(Paths, NaNIsReadAsSilence)
{
    const float nans[] = {NAN, -NAN, bitsToFloat(0x7fa00001), bitsToFloat(0xffc12345)};
    const Stereo music = ::music(6000, 48000, 0.9, 12);
    for (const BlockProcess& p : blockProcesses()) {
        if (!p.available)
            continue;
        for (int32_t block : {1, 37, 512}) {
            Stereo withNan = music, withZero = music;
            for (size_t k : {0, 1, 700, 2047, 5999}) {
                withNan.l[k] = nans[k % 4];
                withZero.l[k] = 0.0f;
            }
            for (size_t k = 3000; k < 3050; ++k) {
                withNan.l[k] = withNan.r[k] = nans[k % 4];
                withZero.l[k] = withZero.r[k] = 0.0f;
            }
            withNan.r[4444] = NAN;
            withZero.r[4444] = 0.0f;
            const Stereo got = runPath(p, 48000, withNan, block), want = runPath(p, 48000, withZero, block);
            EXPECT_EQ(std::memcmp(got.l.data(), want.l.data(), want.size() * 4), 0) << p.name << " " << block;
            EXPECT_EQ(std::memcmp(got.r.data(), want.r.data(), want.size() * 4), 0) << p.name << " " << block;
        }
    }
}

// The tuning gives the same coefficients whatever floating-point mode the
// caller is in (any rounding, exceptions unmasked, flushing), from a float
// rate and from a double between two floats, and leaves that mode and the
// exception flags as it found them.
TEST(Chain, TheTuningIgnoresTheCallersFloatMode)
{
    std::vector<float> rates = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 192000, 768000, 1234.5678f};
    for (float fs = 8000; fs < 768000; fs *= 1.0073f)
        rates.push_back(fs);
    const float_modes::FloatControlWord saved = float_modes::readFloatControl();
    const uint64_t savedFlags = float_modes::readFloatFlags();
    for (const float_modes::HostMode& m : float_modes::hostModes()) {
        if (!float_modes::holds(m.word)) {
            std::printf("the processor does not keep the mode '%s': not tested\n", m.name);
            continue;
        }
        for (float fs : rates) {
            const double between = static_cast<double>(fs) + 0.3;
            Chain want, got, wantBetween, gotBetween;
            want.setSampleRate(fs);
            wantBetween.setSampleRate(between);
            float_modes::writeFloatControl(m.word);
            float_modes::writeFloatFlags(0);
            const bool accepted = got.setSampleRate(fs) && gotBetween.setSampleRate(between);
            got.updateFilters();
            const bool refused = !got.setSampleRate(NAN) && !got.setSampleRate(1e300);
            const float_modes::FloatControlWord after = float_modes::readFloatControl();
            const uint64_t flags = float_modes::readFloatFlags();
            float_modes::writeFloatControl(saved);
            float_modes::writeFloatFlags(savedFlags);
            ASSERT_TRUE(accepted && refused) << m.name;
            ASSERT_EQ(after, m.word);
            ASSERT_EQ(flags, 0u);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << m.name << " " << fs;
            ASSERT_EQ(std::memcmp(&gotBetween, &wantBetween, sizeof got), 0) << m.name << " " << between;
        }
    }
}

// The tail, measured to the frame at the audio rates and the DSD rates (the
// values it has had since it was first measured), within the budget.
TEST(Tail, MeasuredToTheFrameAtAudioAndDsdRates)
{
    const struct {
        float rate;
        uint32_t frames;
    } known[] = {{8000, 768},       {44100, 2048},      {48000, 2048},       {96000, 3840},
                 {192000, 7168},    {384000, 13824},    {768000, 26624},     {2822400, 97280},
                 {5644800, 561408}, {11289600, 1708032}, {22579200, 5021440}, {45158400, 334592},
                 {90316800, 5426432}};
    for (const auto& k : known) {
        Chain c;
        ASSERT_TRUE(c.setSampleRate(k.rate));
        const morvek::TailLength t = morvek::measureTail(c);
        EXPECT_TRUE(t.settled) << k.rate;
        EXPECT_EQ(t.frames, k.frames) << k.rate;
    }
}

// Whatever the rate, the measurement processes at most kTailBudget frames
// of silence: at absurd rates, where a chain may ring without end (at 60 or
// 75 MHz it never settles), it stops there and says it did not settle.
TEST(Tail, TheMeasurementsWorkIsBoundedAtAnyRate)
{
    const struct {
        float rate;
        bool settles;
    } absurd[] = {{7.505e7f, false}, {1e9f, true}, {1e20f, true}, {FLT_MAX, true}};
    for (const auto& a : absurd) {
        Chain c;
        ASSERT_TRUE(c.setSampleRate(a.rate));
        const morvek::TailLength t = morvek::measureTail(c);
        EXPECT_EQ(t.settled, a.settles) << a.rate;
        EXPECT_TRUE(t.settled ? t.frames <= morvek::kTailBudget : t.frames == morvek::kTailBudget) << a.rate;
    }
}
