// The module's own sine, cosine and power of 10 against the C library, on
// x86-64 glibc, whose sinf, cosf and powf they reproduce: every float of the
// ranges the tuning can reach and beyond, spread over every core, and the
// special values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/tuning_math.h"

namespace {

uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float floatOf(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

float librarySin(float x) { return sinf(x); }
float libraryCos(float x) { return cosf(x); }
float libraryPow10(float y) { return powf(10.0f, y); }

struct Function {
    const char* name;
    float (*own)(float);
    float (*library)(float);
};

const Function kSin{"sin", morvek::sinFloat, librarySin};
const Function kCos{"cos", morvek::cosFloat, libraryCos};
const Function kPow10{"pow10", morvek::pow10Float, libraryPow10};

// Every float in [-limit, limit]: the non-negative bit patterns up to the
// limit's and the same with the sign bit set.
void checkEveryFloatUpTo(const Function& f, float limit)
{
#if !(defined(__GLIBC__) && defined(__x86_64__))
    GTEST_SKIP() << "the functions reproduce glibc on x86-64, which this is not";
#endif
    const uint64_t count = uint64_t{bitsOf(limit)} + 1;
    const uint64_t slice = 1u << 20;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> next{0}, mismatches{0};
    std::atomic<uint32_t> example{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (uint64_t s; (s = next.fetch_add(slice)) < count;) {
                const uint64_t end = std::min(count, s + slice);
                uint64_t bad = 0;
                uint32_t first = 0;
                for (uint64_t u = s; u < end; ++u)
                    for (uint32_t sign : {0u, 0x80000000u}) {
                        const uint32_t b = static_cast<uint32_t>(u) | sign;
                        const float x = floatOf(b);
                        if (bitsOf(f.own(x)) != bitsOf(f.library(x)) && bad++ == 0)
                            first = b;
                    }
                if (bad && mismatches.fetch_add(bad) == 0)
                    example = first;
            }
        });
    for (std::thread& t : pool)
        t.join();
    const float x = floatOf(example.load());
    EXPECT_EQ(mismatches.load(), 0u) << std::hex << f.name << "(0x" << bitsOf(x) << "): library 0x"
                                     << bitsOf(f.library(x)) << ", own 0x" << bitsOf(f.own(x));
}

}  // namespace

TEST(TuningMath, SinOfEveryFloatWithinFour)
{
    checkEveryFloatUpTo(kSin, 4.0f);
}

TEST(TuningMath, CosOfEveryFloatWithinFour)
{
    checkEveryFloatUpTo(kCos, 4.0f);
}

TEST(TuningMath, PowerOf10OfEveryFloatWithinThree)
{
    checkEveryFloatUpTo(kPow10, 3.0f);
}

// The paths the ranges above do not reach: the large-argument reduction,
// the power's overflow and underflow, infinities and NaNs (whose bits are
// the x86 processors' own), against the library, and with their bits.
TEST(TuningMath, SpecialValuesAndTheOtherPaths)
{
#if !(defined(__GLIBC__) && defined(__x86_64__))
    GTEST_SKIP() << "the functions reproduce glibc on x86-64, which this is not";
#endif
    std::vector<float> xs = {0.0f, -0.0f, FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, 0x1.fffffep-13f,
                             0x1.0p-12f, 0.75f, -0.75f, 120.0f, -120.0f, 0x1.dffffep6f, 1e6f, -3e7f,
                             FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, -NAN,
                             floatOf(0x7fa00001), floatOf(0xff812345),  // signalling NaNs
                             38.5f, -38.5f, 38.0f, -44.9f, -45.2f, -46.0f, 1e9f};
    // Every 997th bit pattern from 120 to the largest float, both signs.
    for (uint32_t b = bitsOf(120.0f); b <= bitsOf(FLT_MAX); b += 997) {
        xs.push_back(floatOf(b));
        xs.push_back(-floatOf(b));
    }
    for (float x : xs) {
        EXPECT_EQ(bitsOf(morvek::sinFloat(x)), bitsOf(sinf(x))) << std::hexfloat << "sin " << x;
        EXPECT_EQ(bitsOf(morvek::cosFloat(x)), bitsOf(cosf(x))) << std::hexfloat << "cos " << x;
        EXPECT_EQ(bitsOf(morvek::pow10Float(x)), bitsOf(powf(10.0f, x))) << std::hexfloat << "pow10 " << x;
    }
    EXPECT_EQ(bitsOf(morvek::sinFloat(INFINITY)), 0xFFC00000u);
    EXPECT_EQ(bitsOf(morvek::cosFloat(floatOf(0x7fa00001))), 0x7fe00001u);
    EXPECT_EQ(bitsOf(morvek::pow10Float(-INFINITY)), 0u);
}

// The three gains of the tuning, 10^(G/40) for 6, 5 and 3 dB.
TEST(TuningMath, TheTuningsGains)
{
    EXPECT_EQ(bitsOf(morvek::pow10Float(6.0f / 40.0f)), 0x3FB4CE08u);
    EXPECT_EQ(bitsOf(morvek::pow10Float(5.0f / 40.0f)), 0x3FAAB0D5u);
    EXPECT_EQ(bitsOf(morvek::pow10Float(3.0f / 40.0f)), 0x3F9820D7u);
}
