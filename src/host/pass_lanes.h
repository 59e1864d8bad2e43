// The sample passes written once over a lane policy L, for one and for two
// channels (the portable form does any other count, and the frames after
// the last whole vector). Included by each instruction set's unit with
// PASS_TARGET naming its target; everything here is local to that unit.
//
// L gives: F and I, vectors of L::n floats and int32s; load, store, loadi,
// storei (unaligned); load16 (2n int16s as two I of k << 16, in order) and
// store16 (two I of values within int16, as 2n int16s in order); zip (two
// channels' F to two F of interleaved frames) and unzip (back); asF, asI
// (the same bits); mags (each lane's magnitude bits), most (lane-wise
// maximum of those), top (the largest lane); quantise (a float times scale
// to the step nearest, ties to even, within [lo, hi], a NaN to 0, +2^31
// and above to INT32_MAX), shl (each lane shifted left); dequantise (int32
// i to i / 2^31 rounded to a float).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sample_passes.h"

namespace morvek::host {

namespace {

template <class L>
struct Passes {
    using F = typename L::F;
    using I = typename L::I;
    static constexpr size_t n = L::n;

    static PASS_TARGET uint32_t peakOf(I most, uint32_t tail)
    {
        const uint32_t top = L::top(most);
        return top > tail ? top : tail;
    }

    // A vector of floats stored, and measured into most.
    static PASS_TARGET void put(float* at, F v, I& most)
    {
        most = L::most(most, L::mags(v));
        L::store(at, v);
    }

    // A vector of floats loaded, and measured into most.
    static PASS_TARGET F take(const float* at, I& most)
    {
        const F v = L::load(at);
        most = L::most(most, L::mags(v));
        return v;
    }

    // An encoding's steps: 2^(bits-1) to the unit, the range, and the
    // shift that places them in an int32 (none for int16s).
    struct Grid {
        F scale, lo, hi;
        int place;
    };

    // A vector of floats loaded, measured into most and made steps.
    static PASS_TARGET I steps(const float* at, const Grid& g, I& most)
    {
        return L::shl(L::quantise(take(at, most), g.scale, g.lo, g.hi), g.place);
    }

    // Two vectors of interleaved int32 samples to the two channels' runs.
    static PASS_TARGET void putPair(I k0, I k1, float* a, float* b, I& most)
    {
        F l, r;
        L::unzip(L::asF(k0), L::asF(k1), l, r);
        put(a, L::dequantise(L::asI(l)), most);
        put(b, L::dequantise(L::asI(r)), most);
    }

    static PASS_TARGET uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float *a = out.first, *b = out.first + out.stride;
        if (out.channels == 1) {
            for (; f + n <= frames; f += n)
                put(a + f, L::load(in + f), most);
        } else if (out.channels == 2) {
            for (; f + n <= frames; f += n) {
                F l, r;
                L::unzip(L::load(in + 2 * f), L::load(in + 2 * f + n), l, r);
                put(a + f, l, most);
                put(b + f, r, most);
            }
        }
        return peakOf(most, portable::deinterleaveFloats(in + f * out.channels, frames - f,
                                                         {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float *a = out.first, *b = out.first + out.stride;
        I k0, k1;
        if (out.channels == 1) {
            for (; f + 2 * n <= frames; f += 2 * n) {
                L::load16(in + f, k0, k1);
                put(a + f, L::dequantise(k0), most);
                put(a + f + n, L::dequantise(k1), most);
            }
        } else if (out.channels == 2) {
            for (; f + n <= frames; f += n) {
                L::load16(in + 2 * f, k0, k1);
                putPair(k0, k1, a + f, b + f, most);
            }
        }
        return peakOf(most, portable::deinterleaveInt16(in + f * out.channels, frames - f,
                                                        {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float *a = out.first, *b = out.first + out.stride;
        if (out.channels == 1) {
            for (; f + n <= frames; f += n)
                put(a + f, L::dequantise(L::loadi(in + f)), most);
        } else if (out.channels == 2) {
            for (; f + n <= frames; f += n)
                putPair(L::loadi(in + 2 * f), L::loadi(in + 2 * f + n), a + f, b + f, most);
        }
        return peakOf(most, portable::deinterleaveInt32(in + f * out.channels, frames - f,
                                                        {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out)
    {
        size_t f = 0;
        I most = L::zero();
        const float *a = in.first, *b = in.first + in.stride;
        if (in.channels == 1) {
            for (; f + n <= frames; f += n)
                L::store(out + f, take(a + f, most));
        } else if (in.channels == 2) {
            for (; f + n <= frames; f += n) {
                F v0, v1;
                L::zip(take(a + f, most), take(b + f, most), v0, v1);
                L::store(out + 2 * f, v0);
                L::store(out + 2 * f + n, v1);
            }
        }
        return peakOf(most, portable::interleaveFloats({in.first + f, in.stride, in.channels}, frames - f,
                                                       out + f * in.channels));
    }

    static PASS_TARGET uint32_t interleaveInt16(Runs<const float> in, size_t frames, int16_t* out)
    {
        size_t f = 0;
        I most = L::zero();
        const Grid g = {L::splat(0x1p15f), L::splat(-0x1p15f), L::splat(0x1p15f - 1.0f), 0};
        const float *a = in.first, *b = in.first + in.stride;
        if (in.channels == 1) {
            for (; f + 2 * n <= frames; f += 2 * n)
                L::store16(out + f, steps(a + f, g, most), steps(a + f + n, g, most));
        } else if (in.channels == 2) {
            for (; f + n <= frames; f += n) {
                F k0, k1;
                L::zip(L::asF(steps(a + f, g, most)), L::asF(steps(b + f, g, most)), k0, k1);
                L::store16(out + 2 * f, L::asI(k0), L::asI(k1));
            }
        }
        return peakOf(most, portable::interleaveInt16({in.first + f, in.stride, in.channels}, frames - f,
                                                      out + f * in.channels));
    }

    static PASS_TARGET uint32_t interleaveInt32(Runs<const float> in, size_t frames, int bits, int32_t* out)
    {
        size_t f = 0;
        I most = L::zero();
        // 2^(bits-1) and the top step, both exact in a float for 8 and 24
        // bits; for 32, whose top step a float cannot hold, 2^31 (quantise
        // gives INT32_MAX for it).
        const float s = static_cast<float>(int64_t{1} << (bits - 1));
        const Grid g = {L::splat(s), L::splat(-s), L::splat(bits == 32 ? s : s - 1.0f), 32 - bits};
        const float *a = in.first, *b = in.first + in.stride;
        if (in.channels == 1) {
            for (; f + n <= frames; f += n)
                L::storei(out + f, steps(a + f, g, most));
        } else if (in.channels == 2) {
            for (; f + n <= frames; f += n) {
                F k0, k1;
                L::zip(L::asF(steps(a + f, g, most)), L::asF(steps(b + f, g, most)), k0, k1);
                L::storei(out + 2 * f, L::asI(k0));
                L::storei(out + 2 * f + n, L::asI(k1));
            }
        }
        return peakOf(most, portable::interleaveInt32({in.first + f, in.stride, in.channels}, frames - f, bits,
                                                      out + f * in.channels));
    }

    static const PassSet& set(const char* name)
    {
        static const PassSet s = {name, deinterleaveFloats, deinterleaveInt16, deinterleaveInt32,
                                  interleaveFloats, interleaveInt16, interleaveInt32};
        return s;
    }
};

}  // namespace

}  // namespace morvek::host
