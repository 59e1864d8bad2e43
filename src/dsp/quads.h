// The 4-lane block process: the wavefront of wavefront_plan.h with one
// vector of four lanes per channel, lanes 0-3 the channel's turbo, first,
// second and third peak. Written once over a lane policy Q, which each
// processor's unit supplies (x86/lanes_sse2.h, arm64/lanes_neon.h):
//
//   Q::V, Q::M            four floats and four int32 masks, GCC vectors
//   Q::enter<e>(t, p, y)  the step's input: lane e of t (the turbo input),
//                         *p (the new frame), then lanes 1 and 2 of y (the
//                         first and second peaks' outputs, moved one on)
//   Q::column<l>(a..d)    lane l of four vectors, as one vector (l = 0, 3)
//   Q::above, Q::below    the clamps of pair.h's PlainCaps
//   Q::follow             one frame of pair.h's envelope follower
//
// and each gives exactly the bits of the plain forms.
// Everything else is arithmetic on the GCC vectors, the same operations in
// the same order as the plain form's, on every processor.
#pragma once

#include <cstring>

#include "chain.h"
#include "lane_layout.h"
#include "pair.h"
#include "vtanh.h"
#include "wavefront_plan.h"

namespace morvek {

namespace quads {

using namespace wavefront;

template <class Q>
struct Process {
    typedef typename Q::V V;
    typedef typename Q::M M;

    // One vector per channel.
    struct Two {
        V l, r;
    };

    // What the stages pass on, for one chunk of steps (as in the AVX2
    // process): entries by frame or step - chunk start + kMargin, shaper
    // outputs by group.
    struct Buffers {
        alignas(16) float inL[kEntries];
        alignas(16) float inR[kEntries];
        alignas(16) float level[kEntries];
        alignas(16) float env[kEntries];
        alignas(16) float clipL[kEntries];
        alignas(16) float clipR[kEntries];
        Two y[kEntries];
        Two shaped[kGroupEntries];
    };

    // One set for both channels: the right sections are the left ones'
    // twins (the tuning copies them), so lanes 4-7 of the layout repeat
    // lanes 0-3. Ten coefficient vectors would not leave the registers.
    struct Coefficients {
        V b0, b1, b2, a1, a2;
    };

    // The recurrent state, passed by value through each step so that it
    // stays in registers.
    struct State {
        Two z1, z2;  // the sections' states
        Two y;       // the sections' last outputs
        float env;   // the envelope follower
    };

    static V load(const float* p)
    {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }

    static Two loadTwo(const float (&row)[kLanes]) { return {load(row), load(row + kLanesPerChannel)}; }

    // Frames [first, first + count) of a run, the rest of the lanes 0; only
    // the run's own samples are read.
    static V part(const float* run, int32_t first, int32_t count)
    {
        if (count >= 4)
            return load(run + first);
        float v[4] = {};
        for (int32_t i = 0; i < count; ++i)
            v[i] = run[first + i];
        return load(v);
    }

    // Admits frames [first, first + count) of the input (count <= 8) into
    // the entries from at, their levels too; the rest of the eight entries
    // are 0.
    static void admit(Buffers& b, int32_t at, int32_t first, int32_t count, const float* inL, const float* inR)
    {
        for (int32_t h = 0; h < kAdmitted; h += 4) {
            const int32_t c = count - h;
            const V left = admitLanes<Q>(c > 0 ? part(inL, first + h, c) : V{});
            const V right = admitLanes<Q>(c > 0 ? part(inR, first + h, c) : V{});
            store(b.inL + at + h, left);
            store(b.inR + at + h, right);
            store(b.level + at + h, levelOf(left, right));
        }
    }

    static M mask(const int32_t* lanes)
    {
        M m;
        std::memcpy(&m, lanes, sizeof m);
        return m;
    }

    // One step s, at entry j (j = s - chunk start + kMargin): frame s
    // enters and the envelope follows it. Lane e of turbo holds the turbo
    // input, frame s-8, of each channel. At the block's edges (kEdge) lanes
    // whose frame lies outside the block keep their state.
    template <bool kEdge, int e>
    __attribute__((always_inline)) static State step(State st, const Coefficients& k, Buffers& b, const Two& turbo,
                                                     int32_t j, int32_t s, int32_t n)
    {
        if (!kEdge || s < n)
            st.env = Q::follow(st.env, b.level[j]);
        b.env[j] = st.env;

        const V xl = Q::template enter<e>(turbo.l, b.inL + j, st.y.l);
        const V xr = Q::template enter<e>(turbo.r, b.inR + j, st.y.r);
        const V yl = k.b0 * xl + st.z1.l;
        const V yr = k.b0 * xr + st.z1.r;
        const V z1l = (k.b1 * xl - k.a1 * yl) + st.z2.l;
        const V z1r = (k.b1 * xr - k.a1 * yr) + st.z2.r;
        const V z2l = k.b2 * xl - k.a2 * yl;
        const V z2r = k.b2 * xr - k.a2 * yr;
        if (kEdge) {
            // The lanes whose frame, s minus the lane's delay, lies in the
            // block; the right channel's lanes have the left's delays.
            const M live = mask(startedAt(s)) & mask(unfinishedAt(s, n));
            st.z1 = {live ? z1l : st.z1.l, live ? z1r : st.z1.r};
            st.z2 = {live ? z2l : st.z2.l, live ? z2r : st.z2.r};
        } else {
            st.z1 = {z1l, z1r};
            st.z2 = {z2l, z2r};
        }
        st.y = {yl, yr};
        b.y[j] = st.y;
        return st;
    }

    // The four steps of a group from step s0 at entry j0: the turbo inputs,
    // frames s0-8 and s0-7, are lanes 2 and 3 of the shaper's output two
    // groups before, s0-6 and s0-5 lanes 0 and 1 of the one before.
    template <bool kEdge>
    __attribute__((always_inline)) static State group(State st, const Coefficients& k, Buffers& b,
                                                      const Two& older, const Two& old, int32_t j0, int32_t s0,
                                                      int32_t n, Two (&y)[kGroup], float (&e)[kGroup])
    {
        st = step<kEdge, 2>(st, k, b, older, j0, s0, n);
        y[0] = st.y, e[0] = st.env;
        st = step<kEdge, 3>(st, k, b, older, j0 + 1, s0 + 1, n);
        y[1] = st.y, e[1] = st.env;
        st = step<kEdge, 0>(st, k, b, old, j0 + 2, s0 + 2, n);
        y[2] = st.y, e[2] = st.env;
        st = step<kEdge, 1>(st, k, b, old, j0 + 3, s0 + 3, n);
        y[3] = st.y, e[3] = st.env;
        return st;
    }

    // Lane l of four steps' outputs, per channel.
    template <int l>
    static Two column(const Two& a, const Two& b, const Two& c, const Two& d)
    {
        return {Q::template column<l>(a.l, b.l, c.l, d.l), Q::template column<l>(a.r, b.r, c.r, d.r)};
    }

    // The shaper for a group of four steps: the third peaks' outputs, each
    // with its frame's drive; env holds the four frames' envelope.
    static Two shapeGroup(const Two (&y)[kGroup], V env)
    {
        const Two third = column<kLanePeak3>(y[0], y[1], y[2], y[3]);
        const V drive = amountsFor(env).drive;
        return {shapeLanes<Q>(third.l, drive), shapeLanes<Q>(third.r, drive)};
    }

    // Blend and gain for four frames, into the clipper's inputs from entry
    // at: their turbo outputs, their shaped inputs and their envelope.
    static void blendGroup(Buffers& b, int32_t at, const Two& turbo, const Two& shaped, V env)
    {
        const AmountsOf<V> a = amountsFor(env);
        store(b.clipL + at, mixTurbo(turbo.l, shaped.l, a.blend, a.gain));
        store(b.clipR + at, mixTurbo(turbo.r, shaped.r, a.blend, a.gain));
    }

    // The same, for the four frames from entry at, from what the steps
    // stored.
    static void blendStored(Buffers& b, int32_t at, const Two& shaped)
    {
        const Two* y = b.y + at + kTurboDelay;
        blendGroup(b, at, column<kLaneTurbo>(y[0], y[1], y[2], y[3]), shaped, load(b.env + at));
    }

    static void run(Chain& c, int32_t n, const float* const in[], float* const out[])
    {
        const float* inL = in[0];
        const float* inR = in[1];
        float* outL = out[0];
        float* outR = out[1];

        const Coefficients k = {load(c.lanes.b0), load(c.lanes.b1), load(c.lanes.b2), load(c.lanes.a1),
                                load(c.lanes.a2)};
        const LaneStates states = laneStates(c);
        State st;
        st.z1 = loadTwo(states.z1);
        st.z2 = loadTwo(states.z2);
        // The lanes that have not started read it at the first step; their
        // results are not kept.
        st.y = {V{}, V{}};
        st.env = c.envFollower;

        // The envelope of the frames before the block is read with the
        // block's first group, whose output for them nobody uses; set so
        // that every value is defined.
        Buffers b;
        for (int32_t j = kMargin - kThirdDelay; j < kMargin; ++j)
            b.env[j] = 0.0f;

        const int32_t steps = n + kTurboDelay;
        int32_t blended = -kThirdDelay;  // the first frame of the next group to blend
        int32_t clipped = 0;             // frames through the clipper
        // Carried from group to group: the shaper's outputs and the
        // envelopes of the two groups before, the outputs and envelopes of
        // the last two steps before. Before the block they are 0, read only
        // for lanes that do not run yet and frames nobody uses.
        Two olderShaped{}, oldShaped{}, lastY2{}, lastY3{};
        V olderEnv{}, oldEnv{};
        float lastE2 = 0.0f, lastE3 = 0.0f;
        for (int32_t start = 0; start < steps; start += kChunk) {
            const int32_t last = steps - start <= kLongest ? steps : start + kChunk;
            for (int32_t f = start; f < last && f < n; f += kAdmitted)
                admit(b, kMargin + f - start, f, n - f < kAdmitted ? n - f : kAdmitted, inL, inR);

            for (int32_t s0 = start; s0 < last; s0 += kGroup) {
                const int32_t j0 = kMargin + s0 - start;
                const int32_t g = kGroupMargin + (s0 - start) / kGroup;
                Two y[kGroup];
                float e[kGroup];
                if (s0 >= kTurboDelay && s0 + kGroup <= n)
                    st = group<false>(st, k, b, olderShaped, oldShaped, j0, s0, n, y, e);
                else
                    st = group<true>(st, k, b, olderShaped, oldShaped, j0, s0, n, y, e);
                // This group's shaper: frames s0-2 to s0+1.
                const V env = V{lastE2, lastE3, e[0], e[1]};
                const Two shaped = shapeGroup(y, env);
                b.shaped[g] = shaped;
                // The group whose turbo outputs this one completed: frames
                // s0-10 to s0-7, from steps s0-2 to s0+1.
                if (s0 - kBlendLag >= -kThirdDelay) {
                    blendGroup(b, j0 - kBlendLag, column<kLaneTurbo>(lastY2, lastY3, y[0], y[1]), olderShaped,
                               olderEnv);
                    blended = s0 - kBlendLag + kGroup;
                }
                olderShaped = oldShaped, oldShaped = shaped;
                olderEnv = oldEnv, oldEnv = env;
                lastY2 = y[2], lastY3 = y[3], lastE2 = e[2], lastE3 = e[3];
            }
            if (last == steps) {
                // The block's last frames: their group reads entries after
                // the last step, set so that every value is defined.
                for (int32_t j = kMargin + steps - start; j < kMargin + steps - start + kTurboDelay; ++j)
                    b.y[j] = Two{};
                for (; blended < n; blended += kGroup)
                    blendStored(b, kMargin + blended - start,
                                b.shaped[kGroupMargin + (blended + kThirdDelay - start) / kGroup]);
            }
            const int32_t done = blended < n ? blended : n;
            const size_t count = static_cast<size_t>(done - clipped);
            tanhBlock4(b.clipL + kMargin + clipped - start, outL + clipped, count);
            tanhBlock4(b.clipR + kMargin + clipped - start, outR + clipped, count);
            clipped = done;

            if (last == steps)
                break;
            keepForNextChunk(b);
        }

        c.envFollower = st.env;
        LaneStates done;
        store(done.z1, st.z1.l);
        store(done.z1 + kLanesPerChannel, st.z1.r);
        store(done.z2, st.z2.l);
        store(done.z2 + kLanesPerChannel, st.z2.r);
        storeLaneStates(c, done);
    }
};

}  // namespace quads

}  // namespace morvek
