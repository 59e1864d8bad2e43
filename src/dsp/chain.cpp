#include "chain.h"

#include <cmath>
#include <initializer_list>

#include "fpmode.h"
#include "pair.h"
#include "paths.h"
#include "vtanh.h"

// Fast-math would let the compiler reorder and fuse the audio path, whose
// output is defined to the bit; refuse to build that way.
#ifdef __FAST_MATH__
#error "the audio path must not be compiled with fast-math"
#endif

namespace morvek {

namespace {

struct Tuning {
    float f0;      // centre frequency, Hz
    float q;
    float gainDb;
};

constexpr Tuning kPeak1{1100.0f, 1.0f, 6.0f};
constexpr Tuning kPeak2{2700.0f, 0.8f, 5.0f};
constexpr Tuning kPeak3{4300.0f, 1.0f, 3.0f};
constexpr Tuning kTurbo{6200.0f, 0.6f, 5.0f};

void tune(Biquad& section, float fs, const Tuning& t)
{
    if (t.f0 < 0.5f * fs) {
        section.peak(fs, t.f0, t.q, t.gainDb);
        if (section.stable())
            return;
    }
    section.flat();
}

}  // namespace

float shape(float x, float drive)
{
    return shapeLanes(pairOf(x, 0.0f), drive)[0];
}

bool Chain::setSampleRate(float rate)
{
    TuningFloatMode mode;
    if (!(std::isfinite(rate) && rate > 0.0f))
        return false;
    sampleRate = rate;
    updateFilters();
    return true;
}

void Chain::reset()
{
    envFollower = 0.0f;
    for (Biquad* s : {&p1L, &p2L, &p3L, &p1R, &p2R, &p3R, &turboL, &turboR}) {
        s->z1 = 0.0f;
        s->z2 = 0.0f;
    }
}

void Chain::updateFilters()
{
    TuningFloatMode mode;
    tune(p1L, sampleRate, kPeak1);
    tune(p2L, sampleRate, kPeak2);
    tune(p3L, sampleRate, kPeak3);
    tune(turboL, sampleRate, kTurbo);
    p1R = p1L;
    p2R = p2L;
    p3R = p3L;
    turboR = turboL;
    layOutWavefront(*this);
}

namespace {

// A left section and its right twin, run together.
struct SectionPair {
    Lanes b0, b1, b2, a1, a2, z1, z2;

    SectionPair(const Biquad& l, const Biquad& r)
        : b0(pairOf(l.b0, r.b0)), b1(pairOf(l.b1, r.b1)), b2(pairOf(l.b2, r.b2)),
          a1(pairOf(l.a1, r.a1)), a2(pairOf(l.a2, r.a2)), z1(pairOf(l.z1, r.z1)),
          z2(pairOf(l.z2, r.z2))
    {
    }

    void storeState(Biquad& l, Biquad& r) const
    {
        l.z1 = z1[0];
        l.z2 = z2[0];
        r.z1 = z1[1];
        r.z2 = z2[1];
    }

    Lanes process(Lanes x)
    {
        const Lanes y = b0 * x + z1;
        z1 = (b1 * x - a1 * y) + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Frames per pass: the chain runs over a chunk into the clipper's inputs,
// then the clipper runs over the chunk many samples at a time.
constexpr int32_t kChunk = 256;

}  // namespace

// The block process on every x86-64 processor (SSE2): the two channels side
// by side.
void processPairs(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];

    SectionPair p1(c.p1L, c.p1R), p2(c.p2L, c.p2R), p3(c.p3L, c.p3R), turbo(c.turboL, c.turboR);
    float env = c.envFollower;

    // Per chunk, in three passes that each carry only their own recursion,
    // so the processor overlaps many frames of each: the envelope and the
    // three peaks; the shaper, the turbo peak, the blend and the gain; the
    // clipper. Every input sample of the chunk is read in the first pass,
    // before any output is written: in-place processing stays exact.
    Lanes peaked[kChunk];
    float drive[kChunk], blend[kChunk], gain[kChunk];
    float clipL[kChunk], clipR[kChunk];
    for (int32_t start = 0; start < n; start += kChunk) {
        const int32_t count = n - start < kChunk ? n - start : kChunk;
        for (int32_t i = 0; i < count; ++i) {
            const Lanes x = admitLanes(pairOf(inL[start + i], inR[start + i]));
            env = follow(env, x);
            const Amounts a = amountsFor(env);
            drive[i] = a.drive;
            blend[i] = a.blend;
            gain[i] = a.gain;
            peaked[i] = p3.process(p2.process(p1.process(x)));
        }
        for (int32_t i = 0; i < count; ++i) {
            Lanes x = shapeLanes(peaked[i], drive[i]);
            const Lanes t = turbo.process(x);
            x = mixTurbo(t, x, blend[i], gain[i]);
            clipL[i] = x[0];
            clipR[i] = x[1];
        }
        tanhBlockSse2(clipL, outL + start, static_cast<size_t>(count));
        tanhBlockSse2(clipR, outR + start, static_cast<size_t>(count));
    }

    c.envFollower = env;
    p1.storeState(c.p1L, c.p1R);
    p2.storeState(c.p2L, c.p2R);
    p3.storeState(c.p3L, c.p3R);
    turbo.storeState(c.turboL, c.turboR);
}

void Chain::process(int32_t n, const float* const in[], float* const out[])
{
    if (n <= 0)
        return;
    AudioFloatMode mode;
    const bool wide = haveAvx2();
    // The block processes count a little past their last frame: the longest
    // blocks go in parts, which gives the same bits.
    constexpr int32_t kMost = 1 << 30;
    for (int32_t done = 0; done < n;) {
        const int32_t part = n - done < kMost ? n - done : kMost;
        const float* const i[2] = {in[0] + done, in[1] + done};
        float* const o[2] = {out[0] + done, out[1] + done};
        if (wide)
            processWavefront(*this, part, i, o);
        else
            processPairs(*this, part, i, o);
        done += part;
    }
}

}  // namespace morvek
