// The block process for processors with AVX2: the eight sections of a frame
// in the eight lanes of one vector, as a wavefront. Lanes 0-3 hold the left
// channel's turbo, first, second and third peak, lanes 4-7 the right's. At
// step s the first peaks take frame s, the second peaks frame s-1 (the first
// peaks' output of the step before), the third frame s-2, and the turbo
// peaks frame s-5 (the third peaks' output, shaped, after waiting long
// enough for the shaper). Every lane computes exactly the scalar section's
// operations, so the bits are those of one frame at a time; only the order
// in which independent work is done changes. Steps whose lanes would run
// ahead of the block's first or past its last frame keep those lanes' states
// untouched.
//
// Only the two recursions, the sections' and the envelope's, and the shaper
// between the third and the turbo peaks run step by step; the envelope runs
// four frames ahead of the wavefront. Everything else runs four or eight
// frames at a time: the input is admitted a chunk ahead, the drive is set
// four frames at a time, the blend and gain run eight frames behind, and the
// clipper once per chunk.
// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "chain.h"
#include "pair.h"
#include "paths.h"
#include "tanh_lanes.h"

// Every function of this unit is compiled for AVX2; it only runs where the
// processor has it.
#define AVX2 __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace morvek {

namespace {

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));

constexpr int32_t kTurboDelay = 5;  // steps the turbo lanes run behind the first peaks
constexpr int32_t kAhead = 4;       // frames the envelope runs ahead of the first peaks
constexpr int32_t kBehind = 8;      // frames the blend runs behind the first peaks
constexpr int32_t kGroup = 4;       // steps per group
constexpr int32_t kChunk = 64;      // steps per chunk, a multiple of 8
constexpr int32_t kMargin = 8;      // entries kept from the chunk before

// What the stages pass on, for one chunk of steps. Per-frame entries are
// indexed by frame - chunk start + kMargin, per-step ones likewise by step,
// so that every stage reads at fixed offsets from its own position; at the
// end of a chunk the entries the next one still needs move to the front.
struct Buffers {
    // By frame: admitted input, its level, the envelope after the frame and
    // the drive it sets.
    alignas(32) float inL[kMargin + kChunk + 8];
    alignas(32) float inR[kMargin + kChunk + 8];
    alignas(32) float level[kMargin + kChunk + 8];
    alignas(32) float env[kMargin + kChunk + 8];
    alignas(32) float drive[kMargin + kChunk + 8];
    // By step: the sections' outputs, and the shaper applied to them.
    alignas(32) V8 y[kMargin + kChunk + 8];
    alignas(32) V8 shaped[kMargin + kChunk + 8];
    // By frame, from kBehind frames before the chunk: the clipper's input
    // (and, after the block's last frame, the rest of its last group).
    alignas(32) float clipL[kChunk + kGroup];
    alignas(32) float clipR[kChunk + kGroup];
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

// Admits frames [first, first + count) of the input (count <= 8) into the
// entries from at; their levels too.
AVX2_INLINE void admit(Buffers& b, int32_t at, int32_t first, int32_t count, const float* inL, const float* inR)
{
    V8 left{}, right{};
    if (count == 8) {
        left = load8(inL + first);
        right = load8(inR + first);
    } else {
        std::memcpy(&left, inL + first, static_cast<size_t>(count) * sizeof(float));
        std::memcpy(&right, inR + first, static_cast<size_t>(count) * sizeof(float));
    }
    left = admitLanes(left);
    right = admitLanes(right);
    store8(b.inL + at, left);
    store8(b.inR + at, right);
    store8(b.level + at, levelOf(left, right));
}

// The drive for the four frames from entry at.
AVX2_INLINE void setDrives(Buffers& b, int32_t at)
{
    Lanes env;
    std::memcpy(&env, b.env + at, sizeof env);
    const Lanes drive = amountsFor(env).drive;
    std::memcpy(b.drive + at, &drive, sizeof drive);
}

// The waveshaper on all eight lanes, one drive for all.
AVX2_INLINE V8 shape8(V8 x, float drive)
{
    const V8 a = x * drive;
    const V8 a2 = a * a;
    const V8 a3 = a2 * a;
    const V8 a5 = a3 * a2;
    const __m256 y = reinterpret_cast<__m256>(((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5);
    // y > 1 ? 1 : y, then y < -1 ? -1 : y: exactly what min and max do with
    // these operands in this order, NaN included.
    return reinterpret_cast<V8>(_mm256_max_ps(_mm256_set1_ps(-1.0f), _mm256_min_ps(_mm256_set1_ps(1.0f), y)));
}

// One step s, at entry j of the chunk (j = s - chunk start + kMargin): frame
// s enters, the turbo output of frame s-5 is stored, the envelope follows
// frame s+4. At the block's edges (kEdge) lanes whose frame lies outside the
// block keep their state.
template <bool kEdge>
AVX2_INLINE State step(State st, const Coefficients& k, Buffers& b, int32_t j, int32_t s, int32_t n)
{
    if (!kEdge || s + kAhead < n)
        st.env = followLanes(st.env, _mm_load_ss(b.level + j + kAhead));
    _mm_store_ss(b.env + j + kAhead, st.env);

    // Lanes 1 and 5 the new frame, 2-3 and 6-7 the first and second peaks'
    // outputs moved one section on, 0 and 4 the turbo input: the third
    // peaks' output of three steps ago, shaped.
    const __m256 fresh = _mm256_blend_ps(_mm256_broadcast_ss(b.inL + j), _mm256_broadcast_ss(b.inR + j), 0xF0);
    const __m256 turboIn = _mm256_permute_ps(reinterpret_cast<__m256>(b.shaped[j - 3]), _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 edges = _mm256_blend_ps(fresh, turboIn, 0x11);
    const __m256 carried = _mm256_permute_ps(reinterpret_cast<__m256>(st.y), _MM_SHUFFLE(2, 1, 0, 0));
    const V8 x = reinterpret_cast<V8>(_mm256_blend_ps(carried, edges, 0x33));

    const V8 y = k.b0 * x + st.z1;
    const V8 z1 = (k.b1 * x - k.a1 * y) + st.z2;
    const V8 z2 = k.b2 * x - k.a2 * y;
    if (kEdge) {
        const int32_t p1 = s < n ? -1 : 0;
        const int32_t p2 = s >= 1 && s <= n ? -1 : 0;
        const int32_t p3 = s >= 2 && s <= n + 1 ? -1 : 0;
        const int32_t t = s >= kTurboDelay && s < n + kTurboDelay ? -1 : 0;
        const M8 live{t, p1, p2, p3, t, p1, p2, p3};
        st.z1 = live ? z1 : st.z1;
        st.z2 = live ? z2 : st.z2;
    } else {
        st.z1 = z1;
        st.z2 = z2;
    }
    st.y = y;
    b.y[j] = y;
    // Lanes 3 and 7: the third peaks' output, frame s-2, with its drive.
    b.shaped[j] = shape8(y, b.drive[j - 2]);
    return st;
}

// The four frames from entry at, whose turbo outputs lie in lanes 0 and 4
// of the outputs of steps at+5 to at+8 and whose inputs in lanes 3 and 7 of
// the shaper's outputs of steps at+2 to at+5: blend and gain, into the
// clipper's inputs from entry to.
AVX2_INLINE void blend(Buffers& b, int32_t at, int32_t to)
{
    const __m256* y = reinterpret_cast<const __m256*>(b.y + at);
    const __m256* sh = reinterpret_cast<const __m256*>(b.shaped + at);
    const __m256d t01 = _mm256_castps_pd(_mm256_unpacklo_ps(y[5], y[6]));
    const __m256d t23 = _mm256_castps_pd(_mm256_unpacklo_ps(y[7], y[8]));
    const V8 turbo = reinterpret_cast<V8>(_mm256_unpacklo_pd(t01, t23));
    const __m256d s01 = _mm256_castps_pd(_mm256_unpackhi_ps(sh[2], sh[3]));
    const __m256d s23 = _mm256_castps_pd(_mm256_unpackhi_ps(sh[4], sh[5]));
    const V8 shaped = reinterpret_cast<V8>(_mm256_unpackhi_pd(s01, s23));
    // The four frames' envelope in both halves, left and right.
    const V8 env = reinterpret_cast<V8>(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(b.env + at)));
    const AmountsOf<V8> a = amountsFor(env);
    const __m256 v = reinterpret_cast<__m256>(mixTurbo(turbo, shaped, a.blend, a.gain));
    _mm_storeu_ps(b.clipL + to, _mm256_castps256_ps128(v));
    _mm_storeu_ps(b.clipR + to, _mm256_extractf128_ps(v, 1));
}

// The clipper over count frames of both channels' inputs from entry at.
AVX2_INLINE void clip(const Buffers& b, int32_t at, int32_t count, float* outL, float* outR)
{
    for (int32_t i = 0; i < count; i += 8) {
        const V8 left = tanh_lanes::tanhLanes<V8, M8, true>(load8(b.clipL + at + i));
        const V8 right = tanh_lanes::tanhLanes<V8, M8, true>(load8(b.clipR + at + i));
        if (count - i >= 8) {
            store8(outL + i, left);
            store8(outR + i, right);
        } else {
            std::memcpy(outL + i, &left, static_cast<size_t>(count - i) * sizeof(float));
            std::memcpy(outR + i, &right, static_cast<size_t>(count - i) * sizeof(float));
        }
    }
}

AVX2 void run(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];

    const Biquad* sec[8] = {&c.turboL, &c.p1L, &c.p2L, &c.p3L, &c.turboR, &c.p1R, &c.p2R, &c.p3R};
    Coefficients k;
    State st;
    for (int j = 0; j < 8; ++j) {
        k.b0[j] = sec[j]->b0;
        k.b1[j] = sec[j]->b1;
        k.b2[j] = sec[j]->b2;
        k.a1[j] = sec[j]->a1;
        k.a2[j] = sec[j]->a2;
        st.z1[j] = sec[j]->z1;
        st.z2[j] = sec[j]->z2;
    }
    st.env = _mm_set_ss(c.envFollower);

    // The shaper's outputs of the three steps before the block are read by
    // turbo lanes that do not run yet; they are set so that every value is
    // defined.
    Buffers b;
    for (int32_t j = kMargin - 3; j < kMargin; ++j)
        b.shaped[j] = V8{};

    auto upTo8 = [n](int32_t first) { return n - first < 8 ? n - first : 8; };
    // The envelope's first frames, ahead of the wavefront, and their drives.
    admit(b, kMargin, 0, upTo8(0), inL, inR);
    for (int32_t f = 0; f < kAhead && f < n; ++f) {
        st.env = followLanes(st.env, _mm_load_ss(b.level + kMargin + f));
        _mm_store_ss(b.env + kMargin + f, st.env);
    }
    setDrives(b, kMargin);

    const int32_t steps = n + kTurboDelay;
    int32_t blended = 0;  // frames through the blend
    int32_t clipped = 0;  // frames through the clipper
    for (int32_t start = 0; start < steps; start += kChunk) {
        // The chunk's input, beyond the frames admitted before.
        for (int32_t f = start + 8; f < start + kChunk + kAhead && f < n; f += 8)
            admit(b, kMargin + f - start, f, upTo8(f), inL, inR);

        const int32_t last = start + kChunk < steps ? start + kChunk : steps;
        for (int32_t s0 = start; s0 < last; s0 += kGroup) {
            const int32_t j0 = kMargin + s0 - start;
            if (s0 >= kTurboDelay && s0 + kGroup + kAhead <= n) {
                st = step<false>(st, k, b, j0, s0, n);
                st = step<false>(st, k, b, j0 + 1, s0 + 1, n);
                st = step<false>(st, k, b, j0 + 2, s0 + 2, n);
                st = step<false>(st, k, b, j0 + 3, s0 + 3, n);
            } else {
                for (int32_t i = 0; i < kGroup && s0 + i < steps; ++i)
                    st = step<true>(st, k, b, j0 + i, s0 + i, n);
            }
            if (s0 + kAhead < n)
                setDrives(b, j0 + kAhead);
            if (s0 >= kBehind) {
                blend(b, j0 - kBehind, s0 - start);
                blended = s0 - kBehind + kGroup;
            }
        }
        if (last == steps) {
            // The block's last frames, whose turbo outputs the last steps
            // produced; the rest of their group reads the entries after the
            // last step, set so that every value is defined.
            for (int32_t j = kMargin + steps - start; j < kMargin + steps - start + 8; ++j)
                b.y[j] = b.shaped[j] = V8{};
            for (; blended < n; blended += kGroup)
                blend(b, kMargin + blended - start, blended - start + kBehind);
        }
        const int32_t done = blended < n ? blended : n;
        clip(b, clipped - start + kBehind, done - clipped, outL + clipped, outR + clipped);
        clipped = done;

        // What the next chunk still reads of this one.
        const size_t kept = (kMargin + 8) * sizeof(float);
        std::memmove(b.inL, b.inL + kChunk, kept);
        std::memmove(b.inR, b.inR + kChunk, kept);
        std::memmove(b.level, b.level + kChunk, kept);
        std::memmove(b.env, b.env + kChunk, kept);
        std::memmove(b.drive, b.drive + kChunk, kept);
        std::memmove(b.y, b.y + kChunk, kMargin * sizeof(V8));
        std::memmove(b.shaped, b.shaped + kChunk, kMargin * sizeof(V8));
    }

    c.envFollower = _mm_cvtss_f32(st.env);
    Biquad* dst[8] = {&c.turboL, &c.p1L, &c.p2L, &c.p3L, &c.turboR, &c.p1R, &c.p2R, &c.p3R};
    for (int j = 0; j < 8; ++j) {
        dst[j]->z1 = st.z1[j];
        dst[j]->z2 = st.z2[j];
    }
}

}  // namespace

AVX2 void processWavefront(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    run(c, n, in, out);
}

}  // namespace morvek
