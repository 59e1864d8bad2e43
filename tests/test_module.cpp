// The module as a host sees it: loaded with dlopen, reached through
// VSTPluginMain, its descriptor and its two callbacks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "dsp/fpmode.h"
#include "float_modes.h"
#include "host.h"
#include "plain_chain.h"
#include "signals.h"

namespace {

// The module is loaded on the first call and stays loaded until the program exits, so an instance
// made inside a test cannot outlive the code it runs.
const Module& module()
{
    static Module m(MORVEK_MODULE_PATH);
    return m;
}

// The plain form driven through the same request sequence a host sends.
Stereo reference(const Stereo& in, float rate)
{
    // A new effect for each call means the result starts from fresh state. The mode object lives
    // until the function returns, so it covers the whole run, which takes the input as a single
    // block.
    plain::Effect p;
    p.open();
    p.setRate(rate);
    Stereo out(in.size());
    morvek::AudioFloatMode mode;
    p.run(static_cast<int64_t>(in.size()), in.l.data(), in.r.data(), out.l.data(), out.r.data());
    return out;
}

// Equality of bytes, not of values: 0.0 and -0.0 differ, and a NaN equals a NaN with the same
// bits. The size check keeps memcmp within both buffers.
bool bitsEqual(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

::testing::AssertionResult finiteAndBounded(const Stereo& s)
{
    // A sample fails if it is NaN or infinite, if its magnitude exceeds 1, or if it is subnormal.
    // The first failing sample ends the search and is named in the message.
    for (size_t i = 0; i < s.size(); ++i)
        for (float y : {s.l[i], s.r[i]})
            if (!(std::isfinite(y) && std::fabs(y) <= 1.0f) || std::fpclassify(y) == FP_SUBNORMAL)
                return ::testing::AssertionFailure() << "sample " << i << " is " << y;
    return ::testing::AssertionSuccess();
}

// The samples are widened to double before subtracting, so the difference is not rounded to float.
// The loop follows the length of a, so b must be at least as long.
double maxDiff(const Stereo& a, const Stereo& b)
{
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max({d, std::fabs(double(a.l[i]) - b.l[i]), std::fabs(double(a.r[i]) - b.r[i])});
    return d;
}

// The generator is held by a shared pointer so that copies of the returned function continue one
// sequence instead of each restarting it. The same seed gives the same sizes, which makes a
// failure repeatable.
BlockSizes randomBlocks(uint64_t seed, int lo, int hi)
{
    auto rng = std::make_shared<Rng>(seed);
    return [rng, lo, hi] { return static_cast<int32_t>(rng->between(lo, hi)); };
}

}  // namespace

// ---- the descriptor --------------------------------------------------------

TEST(Descriptor, HoldsTheIdentityAndNothingElse)
{
    // Both instances are alive together, so different addresses prove that each create call gives
    // its own descriptor.
    Plugin a(module()), b(module());
    const AEffect* e = a.effect();
    ASSERT_NE(e, b.effect());

    EXPECT_EQ(fieldAt<int32_t>(e, 0), 0x56737450);
    const char magic[4] = {'P', 't', 's', 'V'};  // little-endian bytes of 'VstP'
    EXPECT_EQ(std::memcmp(e, magic, 4), 0);
    EXPECT_NE(fieldAt<void*>(e, 8), nullptr);
    EXPECT_EQ(fieldAt<int32_t>(e, 40), 1);
    EXPECT_EQ(fieldAt<int32_t>(e, 44), 0);
    EXPECT_EQ(fieldAt<int32_t>(e, 48), 2);
    EXPECT_EQ(fieldAt<int32_t>(e, 52), 2);
    EXPECT_EQ(fieldAt<int32_t>(e, 56), 16);
    EXPECT_EQ(fieldAt<int32_t>(e, 112), 0x44294511);
    EXPECT_NE(fieldAt<void*>(e, 120), nullptr);

    // Everything else is zero: the legacy callback, parameter callbacks,
    // version, delay, ratio, object, user, double-precision callback.
    const size_t set[][2] = {{0, 4}, {8, 8}, {40, 20}, {112, 4}, {120, 8}};
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(e);
    // Each byte outside the listed ranges must be zero, gaps between fields included. For example,
    // {40, 20} covers bytes 40 to 59, the five integers checked above, so byte 60 must be zero, as
    // must bytes 4 to 7 between the first two fields.
    for (size_t i = 0; i < 192; ++i) {
        bool isSet = false;
        for (const auto& f : set)
            isSet = isSet || (i >= f[0] && i < f[0] + f[1]);
        if (!isSet) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
    // The two descriptors match byte for byte over this range, so nothing in it may vary from one
    // instance to another, such as a pointer to its own state.
    EXPECT_EQ(std::memcmp(a.effect(), b.effect(), 192), 0);
}

TEST(Descriptor, TextsAreCopiedWithTheirTerminatorAndNothingMore)
{
    // The byte count includes the terminator: \"Morvek\" has six letters and takes 7 bytes.
    struct Case {
        int32_t op;
        const char* text;
        size_t bytes;
    };
    const Case cases[] = {{effGetEffectName, "Morvek", 7},
                          {effGetVendorString, "Tovelmark", 10},
                          {effGetProductString, "Morvek", 7}};
    Plugin p(module());
    for (const Case& c : cases) {
        // The texts belong to the module and not to an instance, so a null effect must get the
        // same answer.
        for (AEffect* e : {p.effect(), static_cast<AEffect*>(nullptr)}) {
            unsigned char buf[64];
            // The fill value makes a stray write visible: after the terminator, the rest of the 64
            // bytes must still hold it.
            std::memset(buf, 0xAA, sizeof buf);
            // The index, value and float arguments are deliberately nonzero, to show that they do
            // not affect the answer.
            EXPECT_EQ(p.effect()->dispatcher(e, c.op, 3, 7, buf, 1.5f), 1);
            EXPECT_EQ(std::memcmp(buf, c.text, c.bytes), 0) << c.text;
            for (size_t i = c.bytes; i < sizeof buf; ++i)
                ASSERT_EQ(buf[i], 0xAA) << c.text << " byte " << i;
            EXPECT_EQ(p.effect()->dispatcher(e, c.op, 0, 0, nullptr, 0.0f), 1);
        }
    }
}

TEST(Descriptor, RequestResults)
{
    // Each request has two expected results, since opening and setting a rate need an instance and
    // give 0 without one. Requests the module does not handle give 0 either way.
    struct Case {
        int32_t op;
        float opt;
        intptr_t withInstance, withNull;
    };
    const Case cases[] = {
        {effOpen, 0.0f, 1, 0},
        {effSetSampleRate, 48000.0f, 1, 0},
        {effSetSampleRate, 0.0f, 0, 0},
        {effSetSampleRate, NAN, 0, 0},
        {2, 0.0f, 0, 0},
        {9, 44100.0f, 0, 0},
        {44, 0.0f, 0, 0},
        {46, 0.0f, 0, 0},
        {49, 0.0f, 0, 0},
        {-1, 0.0f, 0, 0},
        {1000, 0.0f, 0, 0},
    };
    Plugin p(module());
    char buf[256];
    for (const Case& c : cases) {
        // The same request goes out twice with different buffer, index and value arguments, and
        // only the opcode and the float may decide the result.
        EXPECT_EQ(p.dispatch(c.op, c.opt, buf, 5, 99), c.withInstance) << c.op;
        EXPECT_EQ(p.dispatch(c.op, c.opt, nullptr, -1, -7), c.withInstance) << c.op;
        EXPECT_EQ(p.effect()->dispatcher(nullptr, c.op, 0, 0, nullptr, c.opt), c.withNull) << c.op;
    }
    EXPECT_EQ(p.effect()->dispatcher(nullptr, effClose, 0, 0, nullptr, 0.0f), 0);
    // Closing ends an instance, so it is tried on a separate one and not on p, which the Plugin
    // object still manages. The pointer must not be used after this call.
    AEffect* other = module().create();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->dispatcher(other, effClose, 0, 0, nullptr, 0.0f), 0);
}

// ---- exactness -------------------------------------------------------------

// Ordinary input, every rate hosts commonly run at, block sizes from 1 to
// 4096 and random ones, in place and not, the rate announced before or after
// open and open sent twice: always the plain form's bits.
TEST(Exactness, BitIdenticalToThePlainFormForOrdinaryInput)
{
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    struct Order {
        const char* name;
        void (*start)(Plugin&, float);
    };
    const Order orders[] = {
        {"open-then-rate", [](Plugin& p, float fs) { p.dispatch(effOpen); p.dispatch(effSetSampleRate, fs); }},
        {"rate-then-open", [](Plugin& p, float fs) { p.dispatch(effSetSampleRate, fs); p.dispatch(effOpen); }},
        {"open-rate-open", [](Plugin& p, float fs) {
             p.dispatch(effOpen); p.dispatch(effSetSampleRate, fs); p.dispatch(effOpen); }},
    };
    const int32_t fixed[] = {1, 2, 63, 512, 4096};
    for (float fs : {22050.0f, 44100.0f, 48000.0f, 96000.0f}) {
        for (const NamedSignal& sig : ordinarySignals(fs, 24000)) {
            const Stereo want = reference(sig.signal, fs);
            // This number seeds the random block sizes. It restarts for each signal and runs from
            // 1 to 6, one for each of the three orders in place and not. With the five fixed
            // sizes, that makes 36 renders held against one reference.
            int variant = 0;
            for (const Order& order : orders)
                for (bool inPlace : {false, true}) {
                    for (int32_t n : fixed) {
                        // Each render needs its own instance, because state left by an earlier one
                        // would change the first samples.
                        Plugin p(module());
                        order.start(p, fs);
                        const Stereo got = p.render(sig.signal, fixedBlocks(n), inPlace);
                        ASSERT_TRUE(bitsEqual(got.l, want.l) && bitsEqual(got.r, want.r))
                            << sig.name << " at " << fs << " " << order.name << " block " << n
                            << (inPlace ? " in place" : "");
                    }
                    Plugin p(module());
                    order.start(p, fs);
                    const Stereo got = p.render(sig.signal, randomBlocks(++variant, 1, 4096), inPlace);
                    ASSERT_TRUE(bitsEqual(got.l, want.l) && bitsEqual(got.r, want.r))
                        << sig.name << " at " << fs << " " << order.name << " random blocks";
                }
        }
    }
}

TEST(Exactness, InputUpToSixtyDecibelsAboveFullScaleIsNotGuarded)
{
    Stereo in = normalised(music(48000, 48000, 1.0, 21), 1000.0f);
    // One sample in each channel is set to the exact limit, one positive and one negative. A
    // factor of 1000 is 20 * log10(1000) = 60 dB, and the output must still match bit for bit.
    in.l[100] = 1000.0f;
    in.r[101] = -1000.0f;
    const Stereo want = reference(in, 48000);
    Plugin p(module());
    p.start(48000);
    const Stereo got = p.render(in, fixedBlocks(256));
    EXPECT_TRUE(bitsEqual(got.l, want.l) && bitsEqual(got.r, want.r));
}

// A rate announced again mid-stream retunes and copies each left section's
// state into its right twin, as the plain form does.
TEST(Exactness, RetuneMidStreamCopiesTheLeftStateLikeThePlainForm)
{
    const Stereo a = music(10000, 44100, 0.9, 22), b = music(10000, 44100, 0.9, 23);
    plain::Effect ref;
    ref.open();
    ref.setRate(44100);
    Stereo wantA(a.size()), wantB(b.size());
    {
        // One mode object covers both runs and the retune between them. It is gone at the end of
        // this block, before the module runs in the mode the test itself has.
        morvek::AudioFloatMode mode;
        ref.run(10000, a.l.data(), a.r.data(), wantA.l.data(), wantA.r.data());
        ref.setRate(44100);
        ref.run(10000, b.l.data(), b.r.data(), wantB.l.data(), wantB.r.data());
    }
    Plugin p(module());
    p.start(44100);
    const Stereo gotA = p.render(a, fixedBlocks(512));
    // Announcing the same rate leaves the tuning as it was, so the copied state is what sets the
    // second part apart from an uninterrupted render.
    EXPECT_EQ(p.dispatch(effSetSampleRate, 44100.0f), 1);
    const Stereo gotB = p.render(b, fixedBlocks(512));
    EXPECT_TRUE(bitsEqual(gotA.r, wantA.r) && bitsEqual(gotB.l, wantB.l) && bitsEqual(gotB.r, wantB.r));
}

// ---- instances -------------------------------------------------------------

TEST(Instances, DoNotAffectEachOther)
{
    const Stereo x = music(30000, 48000, 1.0, 31), y = noise(30000, 0.3, 32);
    Plugin alone(module());
    alone.start(48000);
    const Stereo wantY = alone.render(y, fixedBlocks(480));

    // The calls to a and b are interleaved on purpose. Were tuning or state shared, the signal x
    // or the 96000 rate given to a would show in what b renders, which must equal the render of an
    // instance working alone.
    Plugin a(module()), b(module());
    a.start(48000);
    b.dispatch(effOpen);
    a.render(x, fixedBlocks(480));
    b.dispatch(effSetSampleRate, 48000.0f);
    a.dispatch(effSetSampleRate, 96000.0f);  // retunes a alone
    a.render(x, fixedBlocks(480));
    const Stereo gotY = b.render(y, fixedBlocks(480));
    EXPECT_TRUE(bitsEqual(gotY.l, wantY.l) && bitsEqual(gotY.r, wantY.r));
}

// ---- bad input -------------------------------------------------------------

TEST(BadInput, NeverEscapesAndNeverPoisonsTheInstance)
{
    // Besides NaN and infinities, the list holds finite values far above the 1000 that must pass
    // unguarded, and subnormals, which lie below about 1.18e-38.
    const float bad[] = {NAN, -NAN, INFINITY, -INFINITY, 1e30f, -1e30f, FLT_MAX, -FLT_MAX,
                         1e5f, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f};
    const float fs = 48000;
    const Stereo probe = music(4800, fs, 0.8, 41);
    Plugin fresh(module());
    fresh.start(fs);
    const Stereo wantProbe = fresh.render(probe, fixedBlocks(256));

    for (float v : bad) {
        // Three shapes of bad block: a lone sample, one channel full of it,
        // and both channels full of it.
        for (int shapeOfBlock = 0; shapeOfBlock < 3; ++shapeOfBlock) {
            // The bad samples begin inside a block, not at its edge: with blocks of 256, sample
            // 1000 is at offset 232 of the fourth. Shape 1 fills the left channel up to sample
            // 2999, and shape 2 also fills the right with the opposite sign.
            Stereo in = music(4800, fs, 0.8, 42);
            if (shapeOfBlock == 0)
                in.l[1000] = v;
            for (size_t i = 1000; i < 3000 && shapeOfBlock > 0; ++i) {
                in.l[i] = v;
                if (shapeOfBlock == 2)
                    in.r[i] = -v;
            }
            Plugin p(module());
            p.start(fs);
            EXPECT_TRUE(finiteAndBounded(p.render(in, fixedBlocks(256)))) << v << " shape " << shapeOfBlock;
            // One second of silence lets what the bad block left behind die away before the probe
            // is played.
            const Stereo quiet = p.render(Stereo(48000), fixedBlocks(256));
            EXPECT_TRUE(finiteAndBounded(quiet));
            const Stereo got = p.render(probe, fixedBlocks(256));
            // A tolerance is used here and not equal bits, because a tiny remainder of the earlier
            // signal may still be in the state.
            EXPECT_LE(maxDiff(got, wantProbe), 1e-6) << v << " shape " << shapeOfBlock;
        }
    }
}

TEST(BadInput, UnusableRateKeepsThePreviousTuning)
{
    const Stereo in = music(20000, 48000, 0.9, 43);
    const Stereo want = reference(in, 48000);
    for (float fs : {0.0f, -0.0f, -44100.0f, NAN, INFINITY, -INFINITY}) {
        Plugin p(module());
        p.start(48000);
        EXPECT_EQ(p.dispatch(effSetSampleRate, fs), 0) << fs;
        // Opening again after the refused rate must not disturb the tuning either, so the output
        // still has to match the reference at 48000.
        EXPECT_EQ(p.dispatch(effOpen), 1);
        const Stereo got = p.render(in, fixedBlocks(512));
        EXPECT_TRUE(bitsEqual(got.l, want.l) && bitsEqual(got.r, want.r)) << fs;
    }
}

TEST(BadInput, EveryRateAHostMayAnnounceGivesBoundedOutput)
{
    // Floats between 8192 and 16384 are 2^-10 apart, about 0.00098, so 8600.001f and 12400.001f
    // are the very next values after 8600 and 12400.
    std::vector<float> rates = {1000, 2200, 5400, 8000, 8600, 8600.001f, 11025, 12400,
                                12400.001f, 12401, 16000, 32000, 88200, 176400, 352800, 384000,
                                705600, 768000};
    // Steps of a constant ratio spread the rates evenly over the octaves: 1000, 1370, about 1877
    // and so on, 22 values up to roughly 743000.
    for (float fs = 1000; fs < 768000; fs *= 1.37f)
        rates.push_back(fs);
    for (float fs : rates) {
        // Each part lasts one second at low rates and is capped at 48000 samples, so the highest
        // rates do not make the test slow.
        const size_t n = static_cast<size_t>(std::min(fs, 48000.0f));
        Stereo in = noise(n, 1.0, 44);
        in.append(noise(n, 1000.0, 45));
        in.append(sweep(n, fs, 20, fs * 0.49, 1.0));
        Plugin p(module());
        p.start(fs);
        EXPECT_TRUE(finiteAndBounded(p.render(in, fixedBlocks(512)))) << fs;
    }
}

TEST(BadInput, ACarelessHostIsNeverDereferencedPastNull)
{
    Plugin p(module());
    p.start(44100);
    // The outputs start at 7, which the module cannot produce since its samples stay within 1. Any
    // write, even of silence, would therefore show.
    std::vector<float> a(64, 0.5f), b(64, 0.5f), c(64, 7.0f), d(64, 7.0f);
    AEffect* e = p.effect();
    float* ins[2] = {a.data(), b.data()};
    float* outs[2] = {c.data(), d.data()};
    float* halfIn[2] = {a.data(), nullptr};
    float* halfOut[2] = {nullptr, d.data()};

    // Each call has one thing wrong: a null effect, a null array, a null channel in an array, or a
    // count of zero or less. None may write to the outputs, not even to the channel whose pointer
    // is valid.
    e->processReplacing(nullptr, ins, outs, 64);
    e->processReplacing(e, nullptr, outs, 64);
    e->processReplacing(e, ins, nullptr, 64);
    e->processReplacing(e, halfIn, outs, 64);
    e->processReplacing(e, ins, halfOut, 64);
    e->processReplacing(e, ins, outs, 0);
    e->processReplacing(e, ins, outs, -64);
    EXPECT_EQ(c, std::vector<float>(64, 7.0f));
    EXPECT_EQ(d, std::vector<float>(64, 7.0f));

    // Nothing of the above reached the state: the instance still sounds
    // like a fresh one.
    const Stereo probe = music(2000, 44100, 0.7, 46);
    Plugin q(module());
    q.start(44100);
    const Stereo want = q.render(probe, fixedBlocks(64));
    const Stereo got = p.render(probe, fixedBlocks(64));
    EXPECT_TRUE(bitsEqual(got.l, want.l) && bitsEqual(got.r, want.r));
}

// ---- floating-point mode ---------------------------------------------------

// The modes a host may be in: the default, the ones it may leave set, and on
// x86 sticky exception flags already raised. Those the processor cannot
// keep are left out, and said so.
std::vector<float_modes::HostMode> settableModes()
{
    std::vector<float_modes::HostMode> modes = {{"the default", float_modes::kDefaultMode}};
#if defined(__x86_64__)
    // The low six bits of the x86 control word are the exception flags, so this is the default
    // mode with all six raised, 0x1FBF.
    modes.push_back({"sticky exception flags raised", 0x1F80u | 0x003Fu});
#endif
    for (const float_modes::HostMode& m : float_modes::hostModes()) {
        // A mode the processor does not keep would read back changed whatever the module did, so
        // testing it would prove nothing.
        if (float_modes::holds(m.word))
            modes.push_back(m);
        else
            std::printf("the processor does not keep the mode '%s': not tested\n", m.name);
    }
    return modes;
}

TEST(FloatMode, TheHostsModeIsUnchangedAfterEveryCall)
{
    Plugin p(module());
    p.start(48000);
    const float_modes::FloatControlWord saved = float_modes::readFloatControl();
    Stereo in = music(2048, 48000, 1.0, 51);
    // A NaN and a subnormal among ordinary samples can raise exception flags during the call,
    // which would show in the control word if it were not put back.
    in.l[10] = NAN;
    in.r[11] = 1e-39f;  // subnormal
    for (const float_modes::HostMode& m : settableModes()) {
        Stereo out(in.size());
        float_modes::writeFloatControl(m.word);
        p.processBlock(in.l.data(), in.r.data(), out.l.data(), out.r.data(), 2048);
        const float_modes::FloatControlWord after = float_modes::readFloatControl();
        // The word is read straight after the call, and the saved mode returns before the checks,
        // so the test's own arithmetic and printing do not run in the host's mode.
        float_modes::writeFloatControl(saved);
        EXPECT_EQ(after, m.word) << m.name;
        EXPECT_TRUE(finiteAndBounded(out));
    }
}

// The mode a host leaves set does not change the sound.
TEST(FloatMode, OutputDoesNotDependOnTheHostsMode)
{
    const Stereo in = music(8000, 48000, 1.0, 52);
    const Stereo want = reference(in, 48000);
    const float_modes::FloatControlWord saved = float_modes::readFloatControl();
    for (const float_modes::HostMode& m : settableModes()) {
        Plugin p(module());
        // The mode is set before start, so the tuning is also worked out under it, not just the
        // audio. The reference was made before any mode was changed.
        float_modes::writeFloatControl(m.word);
        p.start(48000);
        Stereo out(in.size());
        // The copy provides writable buffers and leaves the input the same for each mode.
        Stereo copy = in;
        p.processBlock(copy.l.data(), copy.r.data(), out.l.data(), out.r.data(), 8000);
        float_modes::writeFloatControl(saved);
        EXPECT_TRUE(bitsEqual(out.l, want.l) && bitsEqual(out.r, want.r)) << m.name;
    }
}
