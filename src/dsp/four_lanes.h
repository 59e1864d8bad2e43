// The 4-lane policy of the wavefront driver (wavefront.h): one vector of four
// lanes per channel, lanes 0-3 the channel's turbo, first, second and third
// peak. Written once over a processor's lane moves Q (x86/lanes_sse2.h,
// arm64/lanes_neon.h):
//
//   Q::V, Q::M            four floats and four int32 masks, GCC vectors
//   Q::enter<e>(t, p, y)  the step's input: lane e of t (the turbo input),
//                         *p (the new frame), then lanes 1 and 2 of y (the
//                         first and second peaks' outputs, moved one on)
//   Q::column<l>(a..d)    lane l of four vectors, as one vector (l = 0, 3)
//   Q::above, Q::below    the clamps of stages.h's PlainCaps
//
// and each gives exactly the bits of the plain forms. Everything else is
// arithmetic on the GCC vectors, the same operations in the same order as
// the plain form's, on every processor.
#pragma once

#include <cstddef>
#include <cstring>

#include "lane_layout.h"
#include "stages.h"
#include "vtanh.h"

namespace morvek {

template <class Q>
struct FourLanes {
    typedef typename Q::V V;

    // One vector per channel.
    struct Two {
        V l, r;
    };

    typedef Two Eight;
    // One set for both channels: the right sections are the left ones'
    // twins (the tuning copies them), so lanes 4-7 of the layout repeat
    // lanes 0-3. Ten coefficient vectors would not leave the registers.
    typedef V Coef;
    // The right channel's lanes have the left's delays: one mask serves both.
    typedef typename Q::M Mask;
    typedef V Four;
    typedef V Frames;
    typedef float Env;
    typedef Q Caps;
    static constexpr int32_t kFrames = 4;

    static V load(const float* p)
    {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }

    static Two row(const float* p) { return {load(p), load(p + kLanesPerChannel)}; }
    static void storeRow(float* p, const Two& v)
    {
        store(p, v.l);
        store(p + kLanesPerChannel, v.r);
    }

    static V coefficient(const float* p) { return load(p); }

    static V frames(const float* run, int32_t count)
    {
        if (count >= 4)
            return load(run);
        float v[4] = {};
        for (int32_t i = 0; i < count; ++i)
            v[i] = run[i];
        return load(v);
    }

    static float envOf(float env) { return env; }
    static float valueOf(float env) { return env; }
    static float follow(float env, const float* level) { return morvek::follow(env, *level); }
    static void storeEnv(float* p, float env) { *p = env; }

    // f on the left channel's vectors, then on the right's.
    template <class F, class... T>
    static void each(F f, T&... v)
    {
        f(v.l...);
        f(v.r...);
    }

    template <int e>
    static Two enter(const Two& turbo, const float* l, const float* r, const Two& y)
    {
        return {Q::template enter<e>(turbo.l, l, y.l), Q::template enter<e>(turbo.r, r, y.r)};
    }

    static Mask mask(const int32_t* lanes)
    {
        Mask m;
        std::memcpy(&m, lanes, sizeof m);
        return m;
    }

    static Two select(Mask live, const Two& a, const Two& b) { return {live ? a.l : b.l, live ? a.r : b.r}; }

    template <int l>
    static Two column(const Two& a, const Two& b, const Two& c, const Two& d)
    {
        return {Q::template column<l>(a.l, b.l, c.l, d.l), Q::template column<l>(a.r, b.r, c.r, d.r)};
    }

    static V four(float e0, float e1, float e2, float e3) { return V{e0, e1, e2, e3}; }
    static V fourAt(const float* p) { return load(p); }

    static Two shape(const Two& x, V drive) { return {shapeLanes<Q>(x.l, drive), shapeLanes<Q>(x.r, drive)}; }

    static void blend(float* l, float* r, const Two& turbo, const Two& shaped, V amount, V gain)
    {
        store(l, mixTurbo(turbo.l, shaped.l, amount, gain));
        store(r, mixTurbo(turbo.r, shaped.r, amount, gain));
    }

    static void clip(const float* inL, const float* inR, float* outL, float* outR, size_t count)
    {
        tanhBlock4(inL, outL, count);
        tanhBlock4(inR, outR, count);
    }
};

}  // namespace morvek
