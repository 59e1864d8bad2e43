// The block process for processors with AVX2: the eight sections of a frame
// in the eight lanes of one vector, both channels at once, as the wavefront
// of wavefront.h.

// The 8-lane helpers return AVX vectors by value; they only ever run inside
// this AVX2 unit.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <cstring>

#include "../block_processes.h"
#include "../chain.h"
#include "../lane_layout.h"
#include "../stages.h"
#include "../vtanh.h"

// Every function of this unit, and the driver's copy in it, is compiled for
// AVX2; it only runs where the processor has it.
#define AVX2 __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define MORVEK_WAVEFRONT_TARGET AVX2
#include "../wavefront.h"

namespace morvek {

namespace {

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));

// The wavefront's lane policy (see wavefront.h) for one 8-lane vector:
// lanes 0-3 the left channel's sections, 4-7 the right's, and four frames
// of both channels in the same halves.
struct Avx2Lanes {
    typedef V8 Eight;
    typedef V8 Coef;
    typedef M8 Mask;
    // Four frames' values, in both halves.
    typedef V8 Four;
    typedef V8 Frames;
    // The envelope follower, in the first lane.
    typedef __m128 Env;
    typedef PlainCaps Caps;
    static constexpr int32_t kFrames = 8;

    static AVX2_INLINE V8 load(const float* p)
    {
        V8 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static AVX2_INLINE void store(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }

    static AVX2_INLINE V8 row(const float* p) { return load(p); }
    static AVX2_INLINE void storeRow(float* p, V8 v) { store(p, v); }
    static AVX2_INLINE V8 coefficient(const float* p) { return load(p); }

    static AVX2_INLINE V8 frames(const float* run, int32_t count)
    {
        if (count >= 8)
            return load(run);
        const __m256i within = reinterpret_cast<__m256i>(M8{0, 1, 2, 3, 4, 5, 6, 7} < count);
        return reinterpret_cast<V8>(_mm256_maskload_ps(run, within));
    }

    static AVX2_INLINE __m128 envOf(float env) { return _mm_set_ss(env); }
    static AVX2_INLINE float valueOf(__m128 env) { return _mm_cvtss_f32(env); }

    // One frame of follow() of stages.h, the same bits, on the first lane.
    static AVX2_INLINE __m128 follow(__m128 env, const float* level)
    {
        const __m128 l = _mm_broadcast_ss(level);
        env = _mm_add_ss(env, _mm_mul_ss(_mm_sub_ss(l, env), _mm_set_ss(0.001f)));
        env = _mm_max_ss(_mm_setzero_ps(), env);
        return _mm_min_ss(_mm_set_ss(1.0f), env);
    }

    static AVX2_INLINE void storeEnv(float* p, __m128 env) { _mm_store_ss(p, env); }

    template <class F, class... T>
    static AVX2_INLINE void each(F f, T&... v)
    {
        f(v...);
    }

    // Lanes 1 and 5 the new frame, 2-3 and 6-7 the first and second peaks'
    // outputs moved one section on, 0 and 4 the turbo input.
    template <int e>
    static AVX2_INLINE V8 enter(V8 turbo, const float* l, const float* r, V8 y)
    {
        const __m256 t = _mm256_permute_ps(reinterpret_cast<__m256>(turbo), _MM_SHUFFLE(e, e, e, e));
        const __m256 fresh = _mm256_blend_ps(_mm256_broadcast_ss(l), _mm256_broadcast_ss(r), 0xF0);
        const __m256 edges = _mm256_blend_ps(fresh, t, 0x11);
        const __m256 carried = _mm256_permute_ps(reinterpret_cast<__m256>(y), _MM_SHUFFLE(2, 1, 0, 0));
        return reinterpret_cast<V8>(_mm256_blend_ps(carried, edges, 0x33));
    }

    static AVX2_INLINE M8 mask(const int32_t* lanes)
    {
        M8 m;
        std::memcpy(&m, lanes, sizeof m);
        return m;
    }

    static AVX2_INLINE V8 select(M8 live, V8 a, V8 b) { return live ? a : b; }

    template <int l>
    static AVX2_INLINE V8 column(V8 a, V8 b, V8 c, V8 d)
    {
        static_assert(l == 0 || l == 3, "the process reads the first and the last lane");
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

    static AVX2_INLINE V8 four(__m128 e0, __m128 e1, __m128 e2, __m128 e3)
    {
        const __m128 f = _mm_movelh_ps(_mm_unpacklo_ps(e0, e1), _mm_unpacklo_ps(e2, e3));
        return reinterpret_cast<V8>(_mm256_set_m128(f, f));
    }

    static AVX2_INLINE V8 fourAt(const float* p)
    {
        return reinterpret_cast<V8>(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)));
    }

    static AVX2_INLINE V8 shape(V8 x, V8 drive) { return shapeLanes(x, drive); }
    static AVX2_INLINE void blend(float* l, float* r, V8 turbo, V8 shaped, V8 amount, V8 gain)
    {
        const __m256 v = reinterpret_cast<__m256>(mixTurbo(turbo, shaped, amount, gain));
        _mm_storeu_ps(l, _mm256_castps256_ps128(v));
        _mm_storeu_ps(r, _mm256_extractf128_ps(v, 1));
    }

    static AVX2_INLINE void clip(const float* inL, const float* inR, float* outL, float* outR, size_t count)
    {
        tanhPairAvx2(inL, inR, outL, outR, count);
    }
};

}  // namespace

// The driver's run stays a function of its own: with its body here instead,
// GCC lays the code out otherwise and blocks of 32 frames ran 7 % slower.
AVX2 void processBlockAvx2(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    wavefront::Driver<Avx2Lanes>::run(c, n, in, out);
}

}  // namespace morvek
