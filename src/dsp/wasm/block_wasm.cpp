// The 4-lane block process in WebAssembly (128-bit SIMD), with x86's
// flush-to-zero done by the lanes' own arithmetic (lanes_wasm.h).
#include "../block_processes.h"
#include "../four_lanes.h"
#include "../wavefront.h"
#include "lanes_wasm.h"

namespace morvek {

namespace {

// The 4-lane policy over WebAssembly's lanes. What it does beyond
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

}  // namespace

void processBlock4(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    wavefront::Driver<WasmFourLanes>::run(c, n, in, out);
}

}  // namespace morvek
