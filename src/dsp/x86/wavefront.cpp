// The block process for processors with AVX2: the eight sections of a frame
// in the eight lanes of one vector, both channels at once, as the wavefront
// of wavefront_plan.h.

// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <cstring>

#include "../chain.h"
#include "../lane_layout.h"
#include "../pair.h"
#include "../paths.h"
#include "../vtanh.h"
#include "../wavefront_plan.h"

// Every function of this unit is compiled for AVX2; it only runs where the
// processor has it.
#define AVX2 __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace morvek {

namespace {

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));

using namespace wavefront;

// What the stages pass on, for one chunk of steps. Entries are indexed by
// frame (or step) - chunk start + kMargin, shaper outputs by group, so that
// every stage reads at fixed offsets from its own position; at the end of a
// chunk the entries the next one still needs move to the front.
struct Buffers {
    // By frame: admitted input, its level, the envelope after the frame, the
    // clipper's input.
    alignas(32) float inL[kEntries];
    alignas(32) float inR[kEntries];
    alignas(32) float level[kEntries];
    alignas(32) float env[kEntries];
    alignas(32) float clipL[kEntries];
    alignas(32) float clipR[kEntries];
    // By step: the sections' outputs.
    alignas(32) V8 y[kEntries];
    // By group of steps: the shaped third-peak outputs of its four steps,
    // left in lanes 0-3 and right in lanes 4-7.
    alignas(32) V8 shaped[kGroupEntries];
};

struct Coefficients {
    V8 b0, b1, b2, a1, a2;
};

// The recurrent state, passed by value through each step so that it stays in
// registers.
struct State {
    V8 z1, z2;   // the eight sections' states
    V8 y;        // the eight sections' last outputs
    __m128 env;  // the envelope follower, in the first lane
};

// One frame of the envelope follower (follow() of pair.h, the same bits) on
// the first lane, where the step keeps the envelope.
AVX2_INLINE __m128 followLanes(__m128 env, __m128 level)
{
    env = _mm_add_ss(env, _mm_mul_ss(_mm_sub_ss(level, env), _mm_set_ss(0.001f)));
    env = _mm_max_ss(_mm_setzero_ps(), env);
    return _mm_min_ss(_mm_set_ss(1.0f), env);
}

AVX2_INLINE V8 load8(const float* p)
{
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

AVX2_INLINE void store8(float* p, V8 v)
{
    std::memcpy(p, &v, sizeof v);
}

// Four frames' values from entry at, in both halves.
AVX2_INLINE V8 fourTwice(const float* at)
{
    return reinterpret_cast<V8>(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(at)));
}

// Admits frames [first, first + count) of the input (count <= 8) into the
// entries from at; their levels too.
AVX2_INLINE void admit(Buffers& b, int32_t at, int32_t first, int32_t count, const float* inL, const float* inR)
{
    V8 left, right;
    if (count == 8) {
        left = load8(inL + first);
        right = load8(inR + first);
    } else {
        // Only the block's own samples are read; the rest of the lanes are 0.
        const __m256i within = reinterpret_cast<__m256i>(M8{0, 1, 2, 3, 4, 5, 6, 7} < count);
        left = reinterpret_cast<V8>(_mm256_maskload_ps(inL + first, within));
        right = reinterpret_cast<V8>(_mm256_maskload_ps(inR + first, within));
    }
    left = admitLanes(left);
    right = admitLanes(right);
    store8(b.inL + at, left);
    store8(b.inR + at, right);
    store8(b.level + at, levelOf(left, right));
}

AVX2_INLINE M8 laneMask(const int32_t* lanes)
{
    M8 m;
    std::memcpy(&m, lanes, sizeof m);
    return m;
}

// One step s, at entry j (j = s - chunk start + kMargin): frame s enters and
// the envelope follows it. turboIn holds the turbo input, frame s-8, in
// lanes 0 and 4. At the block's edges (kEdge) lanes whose frame lies outside
// the block keep their state.
template <bool kEdge>
AVX2_INLINE State step(State st, const Coefficients& k, Buffers& b, __m256 turboIn, int32_t j, int32_t s, int32_t n)
{
    if (!kEdge || s < n)
        st.env = followLanes(st.env, _mm_broadcast_ss(b.level + j));
    _mm_store_ss(b.env + j, st.env);

    // Lanes 1 and 5 the new frame, 2-3 and 6-7 the first and second peaks'
    // outputs moved one section on, 0 and 4 the turbo input.
    const __m256 fresh = _mm256_blend_ps(_mm256_broadcast_ss(b.inL + j), _mm256_broadcast_ss(b.inR + j), 0xF0);
    const __m256 edges = _mm256_blend_ps(fresh, turboIn, 0x11);
    const __m256 carried = _mm256_permute_ps(reinterpret_cast<__m256>(st.y), _MM_SHUFFLE(2, 1, 0, 0));
    const V8 x = reinterpret_cast<V8>(_mm256_blend_ps(carried, edges, 0x33));

    const V8 y = k.b0 * x + st.z1;
    const V8 z1 = (k.b1 * x - k.a1 * y) + st.z2;
    const V8 z2 = k.b2 * x - k.a2 * y;
    if (kEdge) {
        // The lanes whose frame, s minus the lane's delay, lies in the block.
        const M8 live = laneMask(startedAt(s)) & laneMask(unfinishedAt(s, n));
        st.z1 = live ? z1 : st.z1;
        st.z2 = live ? z2 : st.z2;
    } else {
        st.z1 = z1;
        st.z2 = z2;
    }
    st.y = y;
    b.y[j] = y;
    return st;
}

// Element e of each half of v, in lanes 0 and 4 (and the rest).
template <int e>
AVX2_INLINE __m256 element(V8 v)
{
    return _mm256_permute_ps(reinterpret_cast<__m256>(v), _MM_SHUFFLE(e, e, e, e));
}

// Lane l of each half of four vectors, as the four lanes of each half.
template <int l>
AVX2_INLINE V8 gather(V8 a, V8 b, V8 c, V8 d)
{
    const __m256 p0 = reinterpret_cast<__m256>(a), p1 = reinterpret_cast<__m256>(b);
    const __m256 p2 = reinterpret_cast<__m256>(c), p3 = reinterpret_cast<__m256>(d);
    if (l == 0) {
        const __m256d v01 = _mm256_castps_pd(_mm256_unpacklo_ps(p0, p1));
        const __m256d v23 = _mm256_castps_pd(_mm256_unpacklo_ps(p2, p3));
        return reinterpret_cast<V8>(_mm256_unpacklo_pd(v01, v23));
    }
    const __m256d v01 = _mm256_castps_pd(_mm256_unpackhi_ps(p0, p1));
    const __m256d v23 = _mm256_castps_pd(_mm256_unpackhi_ps(p2, p3));
    return reinterpret_cast<V8>(_mm256_unpackhi_pd(v01, v23));
}

// Four envelope values (first lanes), in order, in both halves.
AVX2_INLINE V8 fourEnvs(__m128 e0, __m128 e1, __m128 e2, __m128 e3)
{
    const __m128 four = _mm_movelh_ps(_mm_unpacklo_ps(e0, e1), _mm_unpacklo_ps(e2, e3));
    return reinterpret_cast<V8>(_mm256_set_m128(four, four));
}

// The shaper for a group of four steps: the third peaks' outputs (lanes 3
// and 7 of the steps' outputs), each with its frame's drive; env holds the
// four frames' envelope.
AVX2_INLINE V8 shapeGroup(V8 y0, V8 y1, V8 y2, V8 y3, V8 env)
{
    return shapeLanes(gather<3>(y0, y1, y2, y3), amountsFor(env).drive);
}

// Blend and gain for four frames, into the clipper's inputs from entry at:
// their turbo outputs (lanes 0 and 4 of the outputs of the four steps that
// made them), their shaped inputs and their envelope.
AVX2_INLINE void blendGroup(Buffers& b, int32_t at, V8 turbo, V8 shaped, V8 env)
{
    const AmountsOf<V8> a = amountsFor(env);
    const __m256 v = reinterpret_cast<__m256>(mixTurbo(turbo, shaped, a.blend, a.gain));
    _mm_storeu_ps(b.clipL + at, _mm256_castps256_ps128(v));
    _mm_storeu_ps(b.clipR + at, _mm256_extractf128_ps(v, 1));
}

// The same, for the four frames from entry at, from what the steps stored.
AVX2_INLINE void blendStored(Buffers& b, int32_t at, V8 shaped)
{
    const V8* y = b.y + at + kTurboDelay;
    blendGroup(b, at, gather<0>(y[0], y[1], y[2], y[3]), shaped, fourTwice(b.env + at));
}

AVX2 void run(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];

    const Coefficients k = {load8(c.lanes.b0), load8(c.lanes.b1), load8(c.lanes.b2), load8(c.lanes.a1),
                            load8(c.lanes.a2)};
    const LaneStates states = laneStates(c);
    State st;
    st.z1 = load8(states.z1);
    st.z2 = load8(states.z2);
    // The lanes that have not started read it at the first step; their
    // results are not kept.
    st.y = V8{};
    st.env = _mm_set_ss(c.envFollower);

    // The envelope of the two frames before the block is read with the
    // block's first group, whose output for them nobody uses; set so that
    // every value is defined.
    Buffers b;
    for (int32_t j = kMargin - kThirdDelay; j < kMargin; ++j)
        b.env[j] = 0.0f;

    auto upTo8 = [n](int32_t first) { return n - first < kAdmitted ? n - first : kAdmitted; };
    const int32_t steps = n + kTurboDelay;
    int32_t blended = -kThirdDelay;  // the first frame of the next group to blend
    int32_t clipped = 0;   // frames through the clipper
    // Carried from group to group in registers: the shaper's outputs and the
    // envelopes of the two groups before, the outputs and envelopes of the
    // last two steps before. Before the block they are 0, read only for
    // lanes that do not run yet and frames nobody uses.
    V8 olderShaped{}, oldShaped{}, olderEnv{}, oldEnv{}, lastY2{}, lastY3{};
    __m128 lastE2 = _mm_setzero_ps(), lastE3 = _mm_setzero_ps();
    for (int32_t start = 0; start < steps; start += kChunk) {
        const int32_t last = steps - start <= kLongest ? steps : start + kChunk;
        for (int32_t f = start; f < last && f < n; f += kAdmitted)
            admit(b, kMargin + f - start, f, upTo8(f), inL, inR);

        for (int32_t s0 = start; s0 < last; s0 += kGroup) {
            const int32_t j0 = kMargin + s0 - start;
            const int32_t g = kGroupMargin + (s0 - start) / kGroup;
            // The turbo inputs: frames s0-8 and s0-7 from the group two
            // before, s0-6 and s0-5 from the group before.
            const __m256 turboIn[4] = {element<2>(olderShaped), element<3>(olderShaped), element<0>(oldShaped),
                                       element<1>(oldShaped)};
            V8 y[4];
            __m128 e[4];
            if (s0 >= kTurboDelay && s0 + kGroup <= n) {
                st = step<false>(st, k, b, turboIn[0], j0, s0, n);
                y[0] = st.y, e[0] = st.env;
                st = step<false>(st, k, b, turboIn[1], j0 + 1, s0 + 1, n);
                y[1] = st.y, e[1] = st.env;
                st = step<false>(st, k, b, turboIn[2], j0 + 2, s0 + 2, n);
                y[2] = st.y, e[2] = st.env;
                st = step<false>(st, k, b, turboIn[3], j0 + 3, s0 + 3, n);
                y[3] = st.y, e[3] = st.env;
            } else {
#pragma GCC unroll 4
                for (int32_t i = 0; i < kGroup; ++i) {
                    st = step<true>(st, k, b, turboIn[i], j0 + i, s0 + i, n);
                    y[i] = st.y, e[i] = st.env;
                }
            }
            // This group's shaper: frames s0-2 to s0+1.
            const V8 env = fourEnvs(lastE2, lastE3, e[0], e[1]);
            const V8 shaped = shapeGroup(y[0], y[1], y[2], y[3], env);
            b.shaped[g] = shaped;
            // The group whose turbo outputs this one completed: frames s0-10
            // to s0-7, from steps s0-2 to s0+1.
            if (s0 - kBlendLag >= -kThirdDelay) {
                blendGroup(b, j0 - kBlendLag, gather<0>(lastY2, lastY3, y[0], y[1]), olderShaped, olderEnv);
                blended = s0 - kBlendLag + kGroup;
            }
            olderShaped = oldShaped, oldShaped = shaped;
            olderEnv = oldEnv, oldEnv = env;
            lastY2 = y[2], lastY3 = y[3], lastE2 = e[2], lastE3 = e[3];
        }
        if (last == steps) {
            // The block's last frames: their group reads entries after the
            // last step, set so that every value is defined.
            for (int32_t j = kMargin + steps - start; j < kMargin + steps - start + kTurboDelay; ++j)
                b.y[j] = V8{};
            for (; blended < n; blended += kGroup)
                blendStored(b, kMargin + blended - start, b.shaped[kGroupMargin + (blended + kThirdDelay - start) / kGroup]);
        }
        const int32_t done = blended < n ? blended : n;
        tanhPairAvx2(b.clipL + kMargin + clipped - start, b.clipR + kMargin + clipped - start, outL + clipped,
                     outR + clipped, static_cast<size_t>(done - clipped));
        clipped = done;

        if (last == steps)
            break;
        keepForNextChunk(b);
    }

    c.envFollower = _mm_cvtss_f32(st.env);
    LaneStates done;
    store8(done.z1, st.z1);
    store8(done.z2, st.z2);
    storeLaneStates(c, done);
}

}  // namespace

// run stays a function of this unit's own: with its body here instead, GCC
// lays the code out otherwise and blocks of 32 frames ran 7 % slower.
AVX2 void processWavefront(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    run(c, n, in, out);
}

}  // namespace morvek
