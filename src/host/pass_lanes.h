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

    static PASS_TARGET uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float* a = out.first;
        if (out.channels == 1) {
            for (; f + n <= frames; f += n) {
                const F v = L::load(in + f);
                most = L::most(most, L::mags(v));
                L::store(a + f, v);
            }
        } else if (out.channels == 2) {
            float* b = out.first + out.stride;
            for (; f + n <= frames; f += n) {
                const F v0 = L::load(in + 2 * f), v1 = L::load(in + 2 * f + n);
                most = L::most(most, L::most(L::mags(v0), L::mags(v1)));
                F l, r;
                L::unzip(v0, v1, l, r);
                L::store(a + f, l);
                L::store(b + f, r);
            }
        }
        return peakOf(most, portable::deinterleaveFloats(in + f * out.channels, frames - f,
                                                         {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float* a = out.first;
        if (out.channels == 1) {
            for (; f + 2 * n <= frames; f += 2 * n) {
                I k0, k1;
                L::load16(in + f, k0, k1);
                const F v0 = L::dequantise(k0), v1 = L::dequantise(k1);
                most = L::most(most, L::most(L::mags(v0), L::mags(v1)));
                L::store(a + f, v0);
                L::store(a + f + n, v1);
            }
        } else if (out.channels == 2) {
            float* b = out.first + out.stride;
            for (; f + n <= frames; f += n) {
                I k0, k1;
                L::load16(in + 2 * f, k0, k1);
                F l, r;
                L::unzip(L::asF(k0), L::asF(k1), l, r);
                l = L::dequantise(L::asI(l));
                r = L::dequantise(L::asI(r));
                most = L::most(most, L::most(L::mags(l), L::mags(r)));
                L::store(a + f, l);
                L::store(b + f, r);
            }
        }
        return peakOf(most, portable::deinterleaveInt16(in + f * out.channels, frames - f,
                                                        {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out)
    {
        size_t f = 0;
        I most = L::zero();
        float* a = out.first;
        if (out.channels == 1) {
            for (; f + n <= frames; f += n) {
                const F v = L::dequantise(L::loadi(in + f));
                most = L::most(most, L::mags(v));
                L::store(a + f, v);
            }
        } else if (out.channels == 2) {
            float* b = out.first + out.stride;
            for (; f + n <= frames; f += n) {
                F l, r;
                L::unzip(L::asF(L::loadi(in + 2 * f)), L::asF(L::loadi(in + 2 * f + n)), l, r);
                l = L::dequantise(L::asI(l));
                r = L::dequantise(L::asI(r));
                most = L::most(most, L::most(L::mags(l), L::mags(r)));
                L::store(a + f, l);
                L::store(b + f, r);
            }
        }
        return peakOf(most, portable::deinterleaveInt32(in + f * out.channels, frames - f,
                                                        {out.first + f, out.stride, out.channels}));
    }

    static PASS_TARGET uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out)
    {
        size_t f = 0;
        I most = L::zero();
        const float* a = in.first;
        if (in.channels == 1) {
            for (; f + n <= frames; f += n) {
                const F v = L::load(a + f);
                most = L::most(most, L::mags(v));
                L::store(out + f, v);
            }
        } else if (in.channels == 2) {
            const float* b = in.first + in.stride;
            for (; f + n <= frames; f += n) {
                const F l = L::load(a + f), r = L::load(b + f);
                most = L::most(most, L::most(L::mags(l), L::mags(r)));
                F v0, v1;
                L::zip(l, r, v0, v1);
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
        const F scale = L::splat(0x1p15f), lo = L::splat(-0x1p15f), hi = L::splat(0x1p15f - 1.0f);
        const float* a = in.first;
        if (in.channels == 1) {
            for (; f + 2 * n <= frames; f += 2 * n) {
                const F v0 = L::load(a + f), v1 = L::load(a + f + n);
                most = L::most(most, L::most(L::mags(v0), L::mags(v1)));
                L::store16(out + f, L::quantise(v0, scale, lo, hi), L::quantise(v1, scale, lo, hi));
            }
        } else if (in.channels == 2) {
            const float* b = in.first + in.stride;
            for (; f + n <= frames; f += n) {
                const F l = L::load(a + f), r = L::load(b + f);
                most = L::most(most, L::most(L::mags(l), L::mags(r)));
                F k0, k1;
                L::zip(L::asF(L::quantise(l, scale, lo, hi)), L::asF(L::quantise(r, scale, lo, hi)), k0, k1);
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
        const F scale = L::splat(s), lo = L::splat(-s), hi = L::splat(bits == 32 ? s : s - 1.0f);
        const int place = 32 - bits;
        const float* a = in.first;
        if (in.channels == 1) {
            for (; f + n <= frames; f += n) {
                const F v = L::load(a + f);
                most = L::most(most, L::mags(v));
                L::storei(out + f, L::shl(L::quantise(v, scale, lo, hi), place));
            }
        } else if (in.channels == 2) {
            const float* b = in.first + in.stride;
            for (; f + n <= frames; f += n) {
                const F l = L::load(a + f), r = L::load(b + f);
                most = L::most(most, L::most(L::mags(l), L::mags(r)));
                F k0, k1;
                L::zip(L::asF(L::shl(L::quantise(l, scale, lo, hi), place)),
                       L::asF(L::shl(L::quantise(r, scale, lo, hi), place)), k0, k1);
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
