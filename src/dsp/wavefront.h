// The wavefront's driver: the schedule of wavefront_plan.h (chunks of steps,
// groups of four steps, the shaper, blend and gain behind them, the clipper
// at the end of each chunk) written once over a lane policy P. Each block
// process is this driver over its policy: the AVX2 one keeps the eight
// sections of a frame in one 8-lane vector (x86/block_avx2.cpp), the 4-lane
// one in one 4-lane vector per channel (four_lanes.h). P supplies:
//
//   Eight          eight floats in lane order (lane_layout.h): the eight
//                  sections' values, or four frames of both channels (the
//                  left's in lanes 0-3, the right's in 4-7)
//   Coef           one coefficient of the eight sections
//   Mask           the sections that run at a step, as select reads it
//   Four           four frames' envelope (or an amount it sets), as it
//                  multiplies an Eight of four frames
//   Frames         kFrames frames of one channel, as they are admitted
//   Env            the envelope follower, as the steps carry it
//   Caps           the clamps of the admission and the shaper (stages.h)
//   each(f, v...)  f on each of the vectors an Eight is made of, the lanes
//                  0-3 first where there are two
//   row, storeRow, coefficient   an Eight (a Coef) from eight floats in
//                  lane order, and back
//   frames(run, c), store        frames 0 to min(c, kFrames) - 1 of a run,
//                  the rest 0 (only the run's own samples are read); Frames
//                  into the buffers
//   envOf, valueOf, follow, storeEnv   the envelope into and out of an Env,
//                  one frame of stages.h's follower, the Env into the buffers
//   enter<e>(turbo, l, r, y)     a step's input: lane e of each half of
//                  turbo (the turbo inputs), l and r (the new frame), and
//                  lanes 1 and 2 of each half of y moved one lane on
//   mask, select   the sections live at a step, from a row of
//                  wavefront_plan.h's masks, and the states they keep
//   column<l>(a, b, c, d)        lane l (0 or 3) of each half of four
//                  Eights, as four frames
//   four(e0..e3), fourAt(p)      four frames' envelope, from the steps or
//                  from the buffers
//   shape, blend   stages.h's shaper over an Eight of four frames, and its
//                  blend and gain into the left and right runs
//   clip           the clipper over runs of both channels
//
// and each gives exactly the bits of the plain forms. The sections'
// arithmetic is written here, once.
//
// A unit that compiles the driver for an instruction set beyond its
// baseline defines MORVEK_WAVEFRONT_TARGET as that target attribute before
// it includes this header, and gives its policy's functions the same
// target, so that the driver inlines them. Each unit has its own copy of
// the driver (an unnamed namespace), compiled for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain.h"
#include "lane_layout.h"
#include "stages.h"
#include "wavefront_plan.h"

#ifndef MORVEK_WAVEFRONT_TARGET
#define MORVEK_WAVEFRONT_TARGET
#endif

namespace morvek {

namespace wavefront {

namespace {

template <class P>
struct Driver {
    typedef typename P::Eight Eight;
    typedef typename P::Coef Coef;
    typedef typename P::Four Four;
    typedef typename P::Frames Frames;
    typedef typename P::Env Env;

    // What the stages pass on, for one chunk of steps. Entries are indexed
    // by frame (or step) - chunk start + kMargin, shaper outputs by group,
    // so that every stage reads at fixed offsets from its own position; at
    // the end of a chunk the entries the next one still needs move to the
    // front.
    struct Buffers {
        // By frame: admitted input, its level, the envelope after the
        // frame, the clipper's input.
        alignas(Frames) float inL[kEntries];
        alignas(Frames) float inR[kEntries];
        alignas(Frames) float level[kEntries];
        alignas(Frames) float env[kEntries];
        alignas(Frames) float clipL[kEntries];
        alignas(Frames) float clipR[kEntries];
        // By step: the sections' outputs.
        Eight y[kEntries];
        // By group of steps: the shaped third-peak outputs of its four
        // steps.
        Eight shaped[kGroupEntries];
    };

    struct Coefficients {
        Coef b0, b1, b2, a1, a2;
    };

    // The recurrent state, passed by value through each step so that it
    // stays in registers.
    struct State {
        Eight z1, z2;  // the sections' states
        Eight y;       // the sections' last outputs
        Env env;       // the envelope follower
    };

    // Admits frames [first, first + count) of the input (1 <= count <=
    // kAdmitted) into the entries from at, their levels too; the rest of the
    // kAdmitted entries are 0. The first vector always holds a frame.
    MORVEK_WAVEFRONT_TARGET static void admit(Buffers& b, int32_t at, int32_t first, int32_t count,
                                              const float* inL, const float* inR)
    {
        for (int32_t h = 0; h < kAdmitted; h += P::kFrames) {
            const int32_t c = count - h;
            const bool any = h == 0 || c > 0;
            const Frames left = admitLanes<typename P::Caps>(any ? P::frames(inL + first + h, c) : Frames{});
            const Frames right = admitLanes<typename P::Caps>(any ? P::frames(inR + first + h, c) : Frames{});
            P::store(b.inL + at + h, left);
            P::store(b.inR + at + h, right);
            P::store(b.level + at + h, levelOf(left, right));
        }
    }

    // One step s, at entry j (j = s - chunk start + kMargin): frame s
    // enters and the envelope follows it. Lane e of each half of turbo holds
    // the turbo input, frame s-8, of each channel. At the block's edges
    // (kEdge) lanes whose frame lies outside the block keep their state.
    template <bool kEdge, int e>
    MORVEK_WAVEFRONT_TARGET __attribute__((always_inline)) static State step(State st, const Coefficients& k,
                                                                             Buffers& b, const Eight& turbo,
                                                                             int32_t j, int32_t s, int32_t n)
    {
        if (!kEdge || s < n)
            st.env = P::follow(st.env, b.level + j);
        P::storeEnv(b.env + j, st.env);

        const Eight x = P::template enter<e>(turbo, b.inL + j, b.inR + j, st.y);
        // The plain section's arithmetic (biquad.h), on each of the
        // policy's vectors: from the input and the states, the output and
        // the next states.
        Eight y, z1, z2;
        P::each(
            [&k](auto xv, auto z1v, auto z2v, auto& yv, auto& z1next, auto& z2next) {
                yv = k.b0 * xv + z1v;
                z1next = (k.b1 * xv - k.a1 * yv) + z2v;
                z2next = k.b2 * xv - k.a2 * yv;
            },
            x, st.z1, st.z2, y, z1, z2);
        if (kEdge) {
            // The lanes whose frame, s minus the lane's delay, lies in the
            // block.
            const typename P::Mask live = P::mask(startedAt(s)) & P::mask(unfinishedAt(s, n));
            st.z1 = P::select(live, z1, st.z1);
            st.z2 = P::select(live, z2, st.z2);
        } else {
            st.z1 = z1;
            st.z2 = z2;
        }
        st.y = y;
        b.y[j] = y;
        return st;
    }

    // The four steps of a group from step s0 at entry j0, their outputs and
    // envelopes into y and e: the turbo inputs, frames s0-8 and s0-7, are
    // lanes 2 and 3 of the shaper's output two groups before, s0-6 and s0-5
    // lanes 0 and 1 of the one before.
    template <bool kEdge>
    MORVEK_WAVEFRONT_TARGET __attribute__((always_inline)) static State group(State st, const Coefficients& k,
                                                                              Buffers& b, const Eight& older,
                                                                              const Eight& old, int32_t j0,
                                                                              int32_t s0, int32_t n,
                                                                              Eight (&y)[kGroup], Env (&e)[kGroup])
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

    // The shaper for a group of four steps: the third peaks' outputs, each
    // with its frame's drive; env holds the four frames' envelope.
    MORVEK_WAVEFRONT_TARGET static Eight shapeGroup(const Eight (&y)[kGroup], Four env)
    {
        const Eight third = P::template column<kLanePeak3>(y[0], y[1], y[2], y[3]);
        return P::shape(third, amountsFor(env).drive);
    }

    // Blend and gain for four frames, into the clipper's inputs from entry
    // at: their turbo outputs, their shaped inputs and their envelope.
    MORVEK_WAVEFRONT_TARGET static void blendGroup(Buffers& b, int32_t at, const Eight& turbo, const Eight& shaped,
                                                   Four env)
    {
        const AmountsOf<Four> a = amountsFor(env);
        P::blend(b.clipL + at, b.clipR + at, turbo, shaped, a.blend, a.gain);
    }

    // The same, for the four frames from entry at, from what the steps
    // stored.
    MORVEK_WAVEFRONT_TARGET static void blendStored(Buffers& b, int32_t at, const Eight& shaped)
    {
        const Eight* y = b.y + at + kTurboDelay;
        blendGroup(b, at, P::template column<kLaneTurbo>(y[0], y[1], y[2], y[3]), shaped, P::fourAt(b.env + at));
    }

    // The block process: n frames of in into out (n >= 1, and small enough
    // that n + kTurboDelay does not overflow).
    MORVEK_WAVEFRONT_TARGET static void run(Chain& c, int32_t n, const float* const in[], float* const out[])
    {
        const float* inL = in[0];
        const float* inR = in[1];
        float* outL = out[0];
        float* outR = out[1];

        const Coefficients k = {P::coefficient(c.lanes.b0), P::coefficient(c.lanes.b1), P::coefficient(c.lanes.b2),
                                P::coefficient(c.lanes.a1), P::coefficient(c.lanes.a2)};
        const LaneStates states = laneStates(c);
        State st;
        st.z1 = P::row(states.z1);
        st.z2 = P::row(states.z2);
        // The lanes that have not started read it at the first step; their
        // results are not kept.
        st.y = Eight{};
        st.env = P::envOf(c.envFollower);

        // The envelope of the two frames before the block is read with the
        // block's first group, whose output for them nobody uses; set so
        // that every value is defined.
        Buffers b;
        for (int32_t j = kMargin - kThirdDelay; j < kMargin; ++j)
            b.env[j] = 0.0f;

        const int32_t steps = n + kTurboDelay;
        int32_t blended = -kThirdDelay;  // the first frame of the next group to blend
        int32_t clipped = 0;             // frames through the clipper
        // Carried from group to group in registers: the shaper's outputs and
        // the envelopes of the two groups before, the outputs and envelopes
        // of the last two steps before. Before the block they are 0, read
        // only for lanes that do not run yet and frames nobody uses.
        Eight olderShaped{}, oldShaped{}, lastY2{}, lastY3{};
        Four olderEnv{}, oldEnv{};
        Env lastE2{}, lastE3{};
        for (int32_t start = 0; start < steps; start += kChunk) {
            const int32_t last = steps - start <= kLongest ? steps : start + kChunk;
            for (int32_t f = start; f < last && f < n; f += kAdmitted)
                admit(b, kMargin + f - start, f, n - f < kAdmitted ? n - f : kAdmitted, inL, inR);

            for (int32_t s0 = start; s0 < last; s0 += kGroup) {
                const int32_t j0 = kMargin + s0 - start;
                const int32_t g = kGroupMargin + (s0 - start) / kGroup;
                Eight y[kGroup];
                Env e[kGroup];
                if (s0 >= kTurboDelay && s0 + kGroup <= n)
                    st = group<false>(st, k, b, olderShaped, oldShaped, j0, s0, n, y, e);
                else
                    st = group<true>(st, k, b, olderShaped, oldShaped, j0, s0, n, y, e);
                // This group's shaper: frames s0-2 to s0+1.
                const Four env = P::four(lastE2, lastE3, e[0], e[1]);
                const Eight shaped = shapeGroup(y, env);
                b.shaped[g] = shaped;
                // The group whose turbo outputs this one completed: frames
                // s0-10 to s0-7, from steps s0-2 to s0+1.
                if (s0 - kBlendLag >= -kThirdDelay) {
                    blendGroup(b, j0 - kBlendLag, P::template column<kLaneTurbo>(lastY2, lastY3, y[0], y[1]),
                               olderShaped, olderEnv);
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
                    b.y[j] = Eight{};
                for (; blended < n; blended += kGroup)
                    blendStored(b, kMargin + blended - start,
                                b.shaped[kGroupMargin + (blended + kThirdDelay - start) / kGroup]);
            }
            const int32_t done = blended < n ? blended : n;
            P::clip(b.clipL + kMargin + clipped - start, b.clipR + kMargin + clipped - start, outL + clipped,
                    outR + clipped, static_cast<size_t>(done - clipped));
            clipped = done;

            if (last == steps)
                break;
            keepForNextChunk(b);
        }

        c.envFollower = P::valueOf(st.env);
        LaneStates done;
        P::storeRow(done.z1, st.z1);
        P::storeRow(done.z2, st.z2);
        storeLaneStates(c, done);
    }
};

}  // namespace

}  // namespace wavefront

}  // namespace morvek
