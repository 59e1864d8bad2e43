// The vector tanh is defined in every lane, also in those whose result it
// selects away. Its algorithm runs here one lane at a time (the same
// template over a single float) and in every kernel, over the inputs that
// reach those lanes (|x| >= 22, infinities, NaNs, the largest floats) and a
// sample of all the others, and must give the tests' own tanh to the bit.
// In the sanitizer build every operation of the lane at a time form is
// checked: a float converted to an integer out of its range, a negative
// number shifted left and a signed overflow each stop the test. The
// kernels' vector arithmetic is checked for signed overflow there too.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "dsp/tanh_lanes.h"
#include "dsp/vtanh.h"
#include "tanh_oracle.h"

namespace {

std::vector<float> inputs()
{
    std::vector<float> in;
    for (float x : {0.0f, FLT_TRUE_MIN, FLT_MIN, 0.5f, 1.0f, std::nextafter(1.0f, 0.0f), 9.0f, 22.0f,
                    std::nextafter(22.0f, 0.0f), std::nextafter(22.0f, 100.0f), 44.0f, 88.8f, 1.0e10f, 3.0e9f,
                    FLT_MAX, INFINITY, NAN}) {
        in.push_back(x);
        in.push_back(-x);
    }
    for (uint32_t bits : {0x7f800001u, 0x7fbfffffu, 0x7fc00001u, 0xffc00000u, 0xff800001u})
        in.push_back(oracle::floatOf(bits));  // signalling, quiet, negative NaNs
    // Every 65,521st bit pattern (a prime stride: every exponent and both
    // signs are reached).
    for (uint64_t b = 0; b < (1ull << 32); b += 65521)
        in.push_back(oracle::floatOf(static_cast<uint32_t>(b)));
    return in;
}

}  // namespace

TEST(VectorTanh, DefinedInEveryLane)
{
    const std::vector<float> in = inputs();
    std::vector<float> four(in.size()), block(in.size());
    morvek::tanhBlock4(in.data(), four.data(), in.size());
    morvek::tanhBlock(in.data(), block.data(), in.size());
#if defined(__x86_64__)
    const bool avx2 = morvek::haveAvx2();
    std::vector<float> pairL(in.size()), pairR(in.size());
    if (avx2)
        morvek::tanhPairAvx2(in.data(), in.data(), pairL.data(), pairR.data(), in.size());
#endif
    for (size_t i = 0; i < in.size(); ++i) {
        const uint32_t want = oracle::bitsOf(oracle::tanhf(in[i]));
        const uint32_t lane = oracle::bitsOf(morvek::tanh_lanes::tanhLanes<float, int32_t>(in[i]));
        ASSERT_EQ(lane, want) << std::hex << "tanh(0x" << oracle::bitsOf(in[i]) << "), one lane";
        ASSERT_EQ(oracle::bitsOf(four[i]), want) << std::hex << "tanh(0x" << oracle::bitsOf(in[i]) << "), 4 lanes";
        ASSERT_EQ(oracle::bitsOf(block[i]), want) << std::hex << "tanh(0x" << oracle::bitsOf(in[i]) << ")";
#if defined(__x86_64__)
        if (avx2) {
            ASSERT_EQ(oracle::bitsOf(pairL[i]), want) << std::hex << "tanh(0x" << oracle::bitsOf(in[i]) << "), AVX2";
            ASSERT_EQ(oracle::bitsOf(pairR[i]), want) << std::hex << "tanh(0x" << oracle::bitsOf(in[i]) << "), AVX2";
        }
#endif
    }
}
