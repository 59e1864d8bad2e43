// The tests' own tanh against the C library's tanhf (on x86-64 glibc, whose
// tanhf it reproduces), and the vector tanh against the tests' own, for
// every one of the 2^32 float bit patterns, in every kernel and in both the
// default and the audio floating-point mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/fpmode.h"
#include "dsp/vtanh.h"
#include "float_modes.h"
#include "tanh_oracle.h"

namespace {

#if defined(__GLIBC__) && defined(__x86_64__)
constexpr bool kLibraryIsTheReference = true;
#else
constexpr bool kLibraryIsTheReference = false;
#endif

#if defined(__x86_64__)
bool haveAvx2() { return morvek::haveAvx2(); }
#else
bool haveAvx2() { return false; }
#endif

// Under an emulator the 2^32 patterns would take many minutes: there every
// 257th is checked (a prime stride, so every exponent, both signs and every
// residue of the low mantissa bits are reached), and the test says so.
// Native runs check them all.
#ifdef MORVEK_TESTS_EMULATED
constexpr uint64_t kStride = 257;
#else
constexpr uint64_t kStride = 1;
#endif

struct Mismatch {
    uint32_t input = 0, want = 0, got = 0;
};

// Checks [first, last) of the bit patterns; returns the number of the
// kernels' mismatches and the first one found, and counts where the C
// library and the reference differ.
uint64_t checkRange(uint64_t first, uint64_t last, float_modes::FloatControlWord mode, bool avx2, Mismatch& firstBad,
                    uint64_t& libraryBad)
{
    constexpr size_t kBatch = 4096;
    std::vector<float> in(kBatch), want(kBatch), sse(kBatch), wide(kBatch), pair(kBatch);
    const float_modes::FloatControlWord saved = float_modes::readFloatControl();
    float_modes::writeFloatControl(mode);
    uint64_t bad = 0;
    for (uint64_t base = first; base < last; base += kBatch) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, last - base));
        for (size_t i = 0; i < n; ++i) {
            const uint32_t bits = static_cast<uint32_t>((base + i) * kStride);
            std::memcpy(&in[i], &bits, 4);
            want[i] = oracle::tanhf(in[i]);
            if (kLibraryIsTheReference) {
                const float library = tanhf(in[i]);
                if (std::memcmp(&library, &want[i], 4) != 0)
                    ++libraryBad;
            }
        }
        morvek::tanhBlock4(in.data(), sse.data(), n);
#if defined(__x86_64__)
        if (avx2) {
            morvek::tanhBlockAvx2(in.data(), wide.data(), n);
            // The two-channel kernel, the first half of the batch as the left
            // channel and the second as the right.
            const size_t half = n / 2;
            morvek::tanhPairAvx2(in.data(), in.data() + half, pair.data(), pair.data() + half, half);
            morvek::tanhPairAvx2(in.data() + 2 * half, in.data() + 2 * half, pair.data() + 2 * half,
                                 pair.data() + 2 * half, n - 2 * half);
        }
#endif
        for (size_t i = 0; i < n; ++i) {
            const float* got = nullptr;
            if (std::memcmp(&sse[i], &want[i], 4) != 0)
                got = &sse[i];
            else if (avx2 && std::memcmp(&wide[i], &want[i], 4) != 0)
                got = &wide[i];
            else if (avx2 && std::memcmp(&pair[i], &want[i], 4) != 0)
                got = &pair[i];
            if (got && bad++ == 0) {
                std::memcpy(&firstBad.input, &in[i], 4);
                std::memcpy(&firstBad.want, &want[i], 4);
                std::memcpy(&firstBad.got, got, 4);
            }
        }
    }
    float_modes::writeFloatControl(saved);
    return bad;
}

void checkAll(float_modes::FloatControlWord mode)
{
    const bool avx2 = haveAvx2();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t total = ((1ull << 32) + kStride - 1) / kStride, slice = 1ull << 22;
    std::atomic<uint64_t> next{0}, mismatches{0}, libraryMismatches{0};
    std::vector<Mismatch> firsts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (uint64_t s; (s = next.fetch_add(slice)) < total;) {
                Mismatch m;
                uint64_t libraryBad = 0;
                const uint64_t bad = checkRange(s, std::min(s + slice, total), mode, avx2, m, libraryBad);
                if (bad && mismatches.fetch_add(bad) == 0)
                    firsts[t] = m;
                libraryMismatches += libraryBad;
            }
        });
    for (std::thread& t : pool)
        t.join();
    Mismatch shown;
    for (const Mismatch& m : firsts)
        if (m.input || m.want || m.got)
            shown = m;
    EXPECT_EQ(mismatches.load(), 0u) << std::hex << "e.g. tanh(0x" << shown.input << ") is 0x" << shown.want
                                     << ", the vector gives 0x" << shown.got << (avx2 ? " (AVX2 checked too)" : "");
    EXPECT_EQ(libraryMismatches.load(), 0u) << "the C library's tanhf differs from the reference";
    if (!kLibraryIsTheReference)
        std::printf("not glibc on x86-64: the C library's tanhf is not compared\n");
    if (kStride > 1)
        std::printf("under emulation: every %llu-th bit pattern checked\n", static_cast<unsigned long long>(kStride));
}

}  // namespace

TEST(VectorTanh, EveryFloatInTheDefaultMode)
{
    checkAll(float_modes::kDefaultMode);
}

TEST(VectorTanh, EveryFloatInTheAudioMode)
{
    checkAll(morvek::AudioFloatMode::kWord);
}

// The WebAssembly build runs the 4-lane kernel with subnormal numbers kept
// (it has no flush-to-zero) where the native builds flush them: the two
// give the same bits for every input the chain hands the clipper, which is
// never subnormal (it is the result of a multiplication, flushed): every
// float that is not subnormal, in the default mode against the audio mode.
TEST(VectorTanh, SubnormalsKeptOrFlushedGiveTheSameBits)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t total = ((1ull << 32) + kStride - 1) / kStride, slice = 1ull << 22;
    std::atomic<uint64_t> next{0}, mismatches{0};
    uint32_t shown = 0;  // written by the one thread that finds the first mismatch
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            constexpr size_t kBatch = 4096;
            std::vector<float> in(kBatch), kept(kBatch), flushed(kBatch);
            const float_modes::FloatControlWord saved = float_modes::readFloatControl();
            for (uint64_t s; (s = next.fetch_add(slice)) < total;)
                for (uint64_t base = s; base < std::min(s + slice, total); base += kBatch) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, std::min(s + slice, total) - base));
                    for (size_t i = 0; i < n; ++i) {
                        // Subnormal patterns (by their bits: a comparison would
                        // read them as 0 in the audio mode) become 0.
                        uint32_t bits = static_cast<uint32_t>((base + i) * kStride);
                        if ((bits & 0x7f800000u) == 0)
                            bits = 0;
                        std::memcpy(&in[i], &bits, 4);
                    }
                    float_modes::writeFloatControl(float_modes::kDefaultMode);
                    morvek::tanhBlock4(in.data(), kept.data(), n);
                    float_modes::writeFloatControl(morvek::AudioFloatMode::kWord);
                    morvek::tanhBlock4(in.data(), flushed.data(), n);
                    for (size_t i = 0; i < n; ++i)
                        if (std::memcmp(&kept[i], &flushed[i], 4) != 0 && mismatches++ == 0)
                            std::memcpy(&shown, &in[i], 4);
                }
            float_modes::writeFloatControl(saved);
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(mismatches.load(), 0u) << std::hex << "e.g. tanh(0x" << shown << ")";
}

TEST(VectorTanh, BlockLengthsAndInPlace)
{
    std::vector<float> in(67), want(67);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = -3.0f + 0.1f * static_cast<float>(i);
        want[i] = oracle::tanhf(in[i]);
    }
    for (size_t n = 0; n <= in.size(); ++n) {
        std::vector<float> out(in.size(), 42.0f), io = in;
        morvek::tanhBlock(in.data(), out.data(), n);
        morvek::tanhBlock(io.data(), io.data(), n);
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], i < n ? want[i] : 42.0f) << n << " " << i;
            ASSERT_EQ(io[i], i < n ? want[i] : in[i]) << n << " " << i;
        }
#if defined(__x86_64__)
        if (!morvek::haveAvx2())
            continue;
        // Both channels at once: the right channel runs backwards through
        // the same values.
        std::vector<float> right(in.rbegin(), in.rend()), outL(in.size(), 42.0f), outR(in.size(), 42.0f);
        std::vector<float> ioL = in, ioR = right;
        morvek::tanhPairAvx2(in.data(), right.data(), outL.data(), outR.data(), n);
        morvek::tanhPairAvx2(ioL.data(), ioR.data(), ioL.data(), ioR.data(), n);
        for (size_t i = 0; i < in.size(); ++i) {
            const float wantR = want[in.size() - 1 - i];
            ASSERT_EQ(outL[i], i < n ? want[i] : 42.0f) << n << " " << i;
            ASSERT_EQ(outR[i], i < n ? wantR : 42.0f) << n << " " << i;
            ASSERT_EQ(ioL[i], i < n ? want[i] : in[i]) << n << " " << i;
            ASSERT_EQ(ioR[i], i < n ? wantR : right[i]) << n << " " << i;
        }
#endif
    }
}
