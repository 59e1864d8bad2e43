// The render's sample passes: the portable form gives the steps and the
// peaks meant, and every vector form this processor runs gives its bits,
// on the values where conversions go wrong, for every channel count and
// every length of the part after the last whole vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "float_modes.h"
#include "sample_passes.h"
#include "sample_values.h"
#include "signals.h"

using namespace morvek::host;

namespace {

// The edge values, with infinities, NaNs (of other payloads and signs too),
// the largest float and the steps themselves around the ends of 8 bits.
std::vector<float> allEdgeValues()
{
    std::vector<float> v = edgeValues();
    for (float x : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                    fromBits(0x7F800001), fromBits(0x7FFFFFFF), 0x1p-7f * 126, 0x1p-7f * 127, 0x1p-7f * 127.5f})
        for (float sign : {1.0f, -1.0f})
            v.push_back(sign * x);
    return v;
}

// n samples: the edge values, then noise to twice full scale.
std::vector<float> samples(size_t n, uint64_t seed)
{
    std::vector<float> v = allEdgeValues();
    Rng rng(seed);
    while (v.size() < n)
        v.push_back(static_cast<float>(2.0 * rng.uniform()));
    v.resize(n);
    return v;
}

const PassSet* portableSet()
{
    const PassSet* sets[4];
    passSets(sets);
    return sets[0];
}

// The vector forms this processor runs.
std::vector<const PassSet*> vectorSets()
{
    const PassSet* sets[4];
    const size_t n = passSets(sets);
    return std::vector<const PassSet*>(sets + 1, sets + n);
}

// Steps of one sample by each int32 writer, and by the int16 one.
int32_t steps32(float x, int bits)
{
    int32_t out;
    portable::interleaveInt32({&x, 1, 1}, 1, bits, &out);
    return out >> (32 - bits);
}

int16_t steps16(float x)
{
    int16_t out;
    portable::interleaveInt16({&x, 1, 1}, 1, &out);
    return out;
}

}  // namespace

TEST(SamplePasses, ThePortableFormRoundsToEvenClipsAndZeroesNaN)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        double steps;  // the sample in steps of 16 bits
        int want;
    };
    const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {0.25, 0}, {0.75, 1},
                          {32766.5, 32766}, {32767.0, 32767}, {32767.4, 32767}, {32767.5, 32767},
                          {32768.0, 32767}, {-32768.0, -32768}, {-32768.5, -32768}, {-40000.0, -32768}};
    for (const Case& c : cases) {
        const float x = static_cast<float>(c.steps / 32768.0);
        EXPECT_EQ(steps16(x), c.want) << c.steps;
        EXPECT_EQ(steps32(x, 16), c.want) << c.steps;
    }
    for (int bits : {8, 16, 24, 32}) {
        const int32_t top = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
        EXPECT_EQ(steps32(1.0f, bits), top) << bits;
        EXPECT_EQ(steps32(inf, bits), top) << bits;
        EXPECT_EQ(steps32(-inf, bits), -top - 1) << bits;
        EXPECT_EQ(steps32(-1.0f, bits), -top - 1) << bits;
        EXPECT_EQ(steps32(nan, bits), 0) << bits;
        EXPECT_EQ(steps32(-0.0f, bits), 0) << bits;
        EXPECT_EQ(steps32(fromBits(1), bits), 0) << bits;
    }
    // 32 bits: just below full scale is a step a float holds exactly.
    EXPECT_EQ(steps32(fromBits(0x3F7FFFFF), 32), 0x7FFFFF80);
    EXPECT_EQ(steps16(nan), 0);

    // Reading: k / 2^15, i / 2^31 rounded to the nearest float.
    const int16_t k[] = {-32768, -1, 0, 1, 32767};
    float runs[5];
    const uint32_t peak = portable::deinterleaveInt16(k, 5, {runs, 5, 1});
    EXPECT_EQ(runs[0], -1.0f);
    EXPECT_EQ(runs[4], 32767.0f / 32768.0f);
    EXPECT_EQ(peakValue(peak), 1.0f);
    const int32_t i[] = {INT32_MIN, INT32_MAX, 0x7FFFFFBF, 0x7FFFFFC0, 1};
    portable::deinterleaveInt32(i, 5, {runs, 5, 1});
    EXPECT_EQ(runs[0], -1.0f);
    EXPECT_EQ(runs[1], 1.0f);
    EXPECT_EQ(runs[2], fromBits(0x3F7FFFFF));
    EXPECT_EQ(runs[3], 1.0f);  // the tie, to even
    EXPECT_EQ(runs[4], 0x1p-31f);
}

TEST(SamplePasses, ThePeakIsTheLargestMagnitudeAndSaysWhenOneIsNotFinite)
{
    std::vector<float> v = {0.25f, -0.75f, 0.5f, fromBits(0x80000001)};
    std::vector<float> runs(v.size());
    const PassSet* p = portableSet();
    EXPECT_EQ(peakValue(p->deinterleaveFloats(v.data(), 2, {runs.data(), 2, 2})), 0.75f);
    int16_t k[4];
    EXPECT_EQ(peakValue(p->interleaveInt16({v.data(), 2, 2}, 2, k)), 0.75f);
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN()}) {
        v[3] = bad;
        EXPECT_GE(p->deinterleaveFloats(v.data(), 2, {runs.data(), 2, 2}), kNonFinite);
        int32_t i[4];
        EXPECT_GE(p->interleaveInt32({v.data(), 2, 2}, 2, 24, i), kNonFinite);
    }
}

// Every vector form, in the default floating-point mode and in the modes a
// host may leave set that the passes must not depend on (flush-to-zero,
// denormals-are-zero), against the portable form in the default mode.
TEST(SamplePasses, EveryVectorFormGivesThePortableFormsBits)
{
    const std::vector<const PassSet*> sets = vectorSets();
#if defined(__x86_64__) || defined(__aarch64__)
    ASSERT_FALSE(sets.empty());
#endif
    const PassSet* ref = portableSet();
    std::vector<float_modes::FloatControlWord> modes = {float_modes::kDefaultMode};
    for (const float_modes::HostMode& m : float_modes::hostModes())
        if (std::string(m.name).find("flush") != std::string::npos)
            modes.push_back(m.word);

    // Up to three channels; lengths from none to past several whole
    // vectors of every width, and one long run.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n)
        lengths.push_back(n);
    lengths.push_back(1001);
    const size_t most = 3 * 1001;
    const std::vector<float> in = samples(most, 5);
    std::vector<int16_t> k16(most);
    std::vector<int32_t> k32(most);
    Rng rng(9);
    for (int16_t& k : k16)
        k = static_cast<int16_t>(rng.next() >> 48);
    for (int32_t& k : k32)
        k = static_cast<int32_t>(rng.next() >> 32);
    const int32_t ends[] = {INT32_MIN, INT32_MAX, 0, -1, 0x7FFFFFC0, -0x7FFFFFC0};
    std::copy(std::begin(ends), std::end(ends), k32.begin());
    k16[0] = INT16_MIN;
    k16[1] = INT16_MAX;

    for (const PassSet* set : sets)
        for (float_modes::FloatControlWord mode : modes)
            for (size_t channels : {1u, 2u, 3u})
                for (size_t frames : lengths) {
                    const std::string what = std::string(set->name) + ", mode " + std::to_string(mode) + ", " +
                                             std::to_string(channels) + " channels, " + std::to_string(frames) +
                                             " frames";
                    // The runs of a chunk longer than the frames used.
                    const size_t stride = frames + 3;
                    // Writing: each input sample's place in the runs.
                    std::vector<float> runs(stride * channels, 0.5f);
                    for (size_t c = 0; c < channels; ++c)
                        for (size_t f = 0; f < frames; ++f)
                            runs[c * stride + f] = in[f * channels + c];
                    const Runs<const float> from{runs.data(), stride, channels};
                    const size_t n = frames * channels;
                    auto same = [&](auto pass, auto refPass, auto* type) {
                        using T = std::remove_pointer_t<decltype(type)>;
                        std::vector<T> got(n + 1, T(7)), want(n + 1, T(7));
                        const uint32_t wantPeak = refPass(want.data());
                        float_modes::writeFloatControl(mode);
                        const uint32_t gotPeak = pass(got.data());
                        float_modes::writeFloatControl(float_modes::kDefaultMode);
                        EXPECT_EQ(gotPeak, wantPeak) << what;
                        EXPECT_EQ(std::memcmp(got.data(), want.data(), (n + 1) * sizeof(T)), 0) << what;
                    };
                    same([&](int16_t* o) { return set->interleaveInt16(from, frames, o); },
                         [&](int16_t* o) { return ref->interleaveInt16(from, frames, o); }, (int16_t*)nullptr);
                    for (int bits : {8, 24, 32})
                        same([&](int32_t* o) { return set->interleaveInt32(from, frames, bits, o); },
                             [&](int32_t* o) { return ref->interleaveInt32(from, frames, bits, o); },
                             (int32_t*)nullptr);
                    same([&](float* o) { return set->interleaveFloats(from, frames, o); },
                         [&](float* o) { return ref->interleaveFloats(from, frames, o); }, (float*)nullptr);

                    // Reading, into runs whose bits are compared (a NaN's too).
                    auto sameRuns = [&](auto pass, auto refPass) {
                        std::vector<uint32_t> got(stride * channels, 7), want(stride * channels, 7);
                        const uint32_t wantPeak = refPass(Runs<float>{reinterpret_cast<float*>(want.data()),
                                                                      stride, channels});
                        float_modes::writeFloatControl(mode);
                        const uint32_t gotPeak = pass(Runs<float>{reinterpret_cast<float*>(got.data()), stride,
                                                                  channels});
                        float_modes::writeFloatControl(float_modes::kDefaultMode);
                        EXPECT_EQ(gotPeak, wantPeak) << what;
                        EXPECT_TRUE(got == want) << what;
                    };
                    sameRuns([&](Runs<float> o) { return set->deinterleaveFloats(in.data(), frames, o); },
                             [&](Runs<float> o) { return ref->deinterleaveFloats(in.data(), frames, o); });
                    sameRuns([&](Runs<float> o) { return set->deinterleaveInt16(k16.data(), frames, o); },
                             [&](Runs<float> o) { return ref->deinterleaveInt16(k16.data(), frames, o); });
                    sameRuns([&](Runs<float> o) { return set->deinterleaveInt32(k32.data(), frames, o); },
                             [&](Runs<float> o) { return ref->deinterleaveInt32(k32.data(), frames, o); });
                }
    // Every 16-bit value, read in both channel counts a vector form has.
    std::vector<int16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int16_t>(static_cast<uint16_t>(i));
    for (const PassSet* set : sets)
        for (size_t channels : {1u, 2u}) {
            const size_t frames = all.size() / channels;
            std::vector<float> got(all.size()), want(all.size());
            EXPECT_EQ(set->deinterleaveInt16(all.data(), frames, {got.data(), frames, channels}),
                      ref->deinterleaveInt16(all.data(), frames, {want.data(), frames, channels}));
            EXPECT_TRUE(got == want) << set->name << ", " << channels << " channels";
        }
}
