// The 4-lane block process in WebAssembly (128-bit SIMD), with x86's
// flush-to-zero done by the lanes' own arithmetic (lanes_wasm.h).
//
// Flushing every operation costs more than the operations themselves, and
// a flush changes nothing unless some result is tiny (below 2^-126). Each
// part of a block therefore first runs on WebAssembly's own arithmetic,
// watched: where no value the watch sees comes near the tiny range, no
// result in the part was tiny, and those are the flushed path's bits; where
// one does, the part is run again from its start on the flushing lanes.
//
// Why the watch suffices: the sections multiply only coefficients by their
// inputs and outputs (x, y), never their states. With every nonzero
// coefficient, input, output and envelope at least 2^-40 in magnitude, each
// product is at least 2^-80, so it and every sum built of such products and
// of states that start at 2^-80 or more (or at 0) is a multiple of 2^-103:
// never tiny. The envelope's follower, the amounts it sets, the blend and
// the gain stay above 2^-81 alike. The shaper raises its input (the third
// peak's output times a drive of 1 or more) to the fifth power, scaled by
// 0.08: above 2^-126 for inputs of 2^-24 and more, and its sums, dominated
// by the input below 1 and made of terms of 0.08 or more above it, stay
// away from the tiny range too. So the watch holds the sections' outputs to
// 2^-40 (the third peak's to 2^-24) at every step, and before the part
// starts its input frames to 2^-24, its coefficients and envelope to 2^-40
// and its states to 2^-80 (startsClear); zeros pass everywhere. Quiet passages (below some -144 dBFS)
// and the end of a decay take the flushing path.
#include <cstring>
#include <initializer_list>

#include "../block_processes.h"
#include "../four_lanes.h"
#include "../wavefront.h"
#include "lanes_wasm.h"

namespace morvek {

namespace {

// The 4-lane policy over WebAssembly's flushing lanes. What it does beyond
// FourLanes: the envelope in the flushing float, the selects in one
// instruction, and every value read from outside the chain's arithmetic
// (input frames, coefficients, states, the envelope) flushed as it enters.
struct WasmFourLanes : FourLanes<WasmLanes> {
    typedef FourLanes<WasmLanes> Base;
    typedef Flushed1 Env;

    static V coefficient(const float* p) { return WasmLanes::entering(load(p)); }
    static Two row(const float* p)
    {
        const Two r = Base::row(p);
        return {WasmLanes::entering(r.l), WasmLanes::entering(r.r)};
    }
    static V frames(const float* run, int32_t count) { return WasmLanes::entering(Base::frames(run, count)); }

    static Env envOf(float env) { return Flushed1::of(WasmLanes::entering(Flushed1(env).four())); }
    static float valueOf(Env env) { return env.f; }
    static Env follow(Env env, const float* level) { return morvek::follow(env, Env(*level)); }
    static void storeEnv(float* p, Env env) { *p = env.f; }
    static V four(Env e0, Env e1, Env e2, Env e3) { return {wasm_f32x4_make(e0.f, e1.f, e2.f, e3.f)}; }

    static Two select(Mask live, const Two& a, const Two& b)
    {
        return {{wasm_v128_bitselect(a.l.v, b.l.v, v128_t(live))}, {wasm_v128_bitselect(a.r.v, b.r.v, v128_t(live))}};
    }
};

// The watch: per lane, the smallest nonzero magnitude seen, as its bits
// minus 1 read unsigned (so that zeros come out largest), against a floor
// per lane. One module instance runs one part at a time.
struct Watch {
    v128_t seen;
    v128_t floor;  // the smallest bits allowed, minus 1
    void reset() { seen = wasm_i32x4_splat(-1); }
    static v128_t key(v128_t x)
    {
        return wasm_i32x4_sub(wasm_v128_and(x, wasm_i32x4_splat(0x7fffffff)), wasm_i32x4_splat(1));
    }
    void see(v128_t x) { seen = wasm_u32x4_min(seen, key(x)); }
    void see(v128_t x, v128_t y) { seen = wasm_u32x4_min(seen, wasm_u32x4_min(key(x), key(y))); }
    bool clear() const { return !wasm_v128_any_true(wasm_u32x4_lt(seen, floor)); }
};

constexpr int32_t kBits2m24 = (127 - 24) << 23, kBits2m39 = (127 - 39) << 23, kBits2m40 = (127 - 40) << 23,
                  kBits2m80 = (127 - 80) << 23;
// Lane order: turbo, first, second, third peak.
Watch outputs = {{}, wasm_i32x4_make(kBits2m40 - 1, kBits2m40 - 1, kBits2m40 - 1, kBits2m24 - 1)};

// The 4-lane policy over WebAssembly's own arithmetic, its sections'
// outputs watched.
struct WatchedFourLanes : FourLanes<WasmPlainLanes> {
    typedef FourLanes<WasmPlainLanes> Base;

    // The driver's one call of each is a step of the sections: f(x, z1, z2,
    // y, z1', z2') on each channel's vectors; the outputs y are watched.
    template <class F, class X, class Z1, class Z2, class Y, class N1, class N2>
    static void each(F f, X& x, Z1& z1, Z2& z2, Y& y, N1& n1, N2& n2)
    {
        Base::each(f, x, z1, z2, y, n1, n2);
        outputs.see(v128_t(y.l), v128_t(y.r));
    }
};

// Whether a part of n frames may run on the watched path: every
// coefficient 0 or at least 2^-40, every state 0 or at least 2^-80, every
// input sample 0 or at least 2^-24, and the envelope 0 or at least 2^-39.
// The envelope then stays 0 or at least 2^-40 through the part: from 0 it
// rises to at least 2^-25 * 0.001 (the level of a frame that is not
// silent), and it falls by at most 0.999 a frame, 0.6 over 512.
bool startsClear(const Chain& c, int32_t n, const float* const in[])
{
    Watch coefficients = {{}, wasm_i32x4_splat(kBits2m40 - 1)}, states = {{}, wasm_i32x4_splat(kBits2m80 - 1)};
    Watch inputs = {{}, wasm_i32x4_splat(kBits2m24 - 1)}, envelope = {{}, wasm_i32x4_splat(kBits2m39 - 1)};
    for (Watch* w : {&coefficients, &states, &inputs, &envelope})
        w->reset();
    for (const float* row : {c.lanes.b0, c.lanes.b1, c.lanes.b2, c.lanes.a1, c.lanes.a2})
        for (int32_t i = 0; i < kLanes; i += 4)
            coefficients.see(wasm_v128_load(row + i));
    envelope.see(wasm_f32x4_splat(c.envFollower));
    const LaneStates s = laneStates(c);
    for (int32_t i = 0; i < kLanes; i += 4)
        states.see(wasm_v128_load(s.z1 + i), wasm_v128_load(s.z2 + i));
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        inputs.see(wasm_v128_load(in[0] + i), wasm_v128_load(in[1] + i));
    for (; i < n; ++i)
        inputs.see(wasm_f32x4_splat(in[0][i]), wasm_f32x4_splat(in[1][i]));
    return coefficients.clear() && states.clear() && inputs.clear() && envelope.clear();
}

}  // namespace

void processBlock4(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    // Parts of at most kPart frames (a block gives the same bits in any
    // parts), each watched on a copy of the chain into its own buffers.
    constexpr int32_t kPart = 512;
    float left[kPart], right[kPart];
    float* const scratch[2] = {left, right};
    for (int32_t done = 0; done < n;) {
        const int32_t part = n - done < kPart ? n - done : kPart;
        const float* const i[2] = {in[0] + done, in[1] + done};
        float* const o[2] = {out[0] + done, out[1] + done};
        bool watched = false;
#ifdef MORVEK_WASM_BENCH_PATH
        // The benchmark's copies run one path throughout (lanes_wasm.h).
        constexpr bool kWatch = false;
#else
        constexpr bool kWatch = true;
#endif
        if (kWatch && startsClear(c, part, i)) {
            Chain copy = c;
            outputs.reset();
            wavefront::Driver<WatchedFourLanes>::run(copy, part, i, scratch);
            watched = outputs.clear();
            if (watched) {
                c = copy;
                std::memcpy(o[0], left, sizeof(float) * static_cast<size_t>(part));
                std::memcpy(o[1], right, sizeof(float) * static_cast<size_t>(part));
            }
        }
        if (!watched)
            wavefront::Driver<WasmFourLanes>::run(c, part, i, o);
        done += part;
    }
}

}  // namespace morvek
