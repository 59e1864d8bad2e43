/*
 * Moves samples between interleaved frames and channel runs, converting them and finding the peak
 * in the same loop. The portable passes are built from two templates, toRuns and fromRuns, each
 * given a small conversion for its encoding. passSets() lists the sets this processor can run,
 * chosen() keeps the last of them, and the public functions at the end forward to it.
 */
#include "sample_passes.h"

#include <cmath>

#include "pass_sets.h"

namespace morvek::host {

namespace {

// Clearing the sign bit makes -0.5 (0xBF000000) and 0.5 (0x3F000000) the same pattern. memcpy
// reads the bits without breaking the aliasing rules.
uint32_t magnitude(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b & 0x7FFFFFFFu;
}

// An encoding's steps: 2^(bits-1) to the unit, the top one a step below.
struct Steps {
    // For 16 bits scale is 32768, top 32767 and place 65536.
    double scale, top;
    int64_t place;  // where the steps go in an int32: times 2^(32-bits)
    explicit Steps(int bits)
        : scale(std::ldexp(1.0, bits - 1)), top(std::ldexp(1.0, bits - 1) - 1.0), place(int64_t{1} << (32 - bits))
    {
    }
    int32_t operator()(float x) const
    {
        // The product is made in 64 bits and then fits an int32, as the steps are already clipped.
        // At 16 bits, 0.5 is step 16384 and becomes 1073741824, while 1.0 would be step 32768 and
        // is clipped to 32767.
        return static_cast<int32_t>(roundedSteps(static_cast<double>(x) * scale, scale, top) * place);
    }
};

// One pass to channel runs: each interleaved sample made a float by `in`.
template <class In>
uint32_t toRuns(size_t frames, Runs<float> out, In in)
{
    // Stays 0 when there are no frames.
    uint32_t most = 0;
    const size_t channels = out.channels;
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c) {
            const float v = in(f * channels + c);
            // With two channels and a stride of 4096, interleaved sample 5 (frame 2, channel 1)
            // goes to place 4098.
            out.first[c * out.stride + f] = v;
            const uint32_t m = magnitude(v);
            // Compared as integers, because a float comparison with a NaN is false and would lose
            // it; here its pattern is above all others and stays.
            most = m > most ? m : most;
        }
    return most;
}

// One pass from channel runs: each sample handed to `out` with its place
// among the interleaved ones.
template <class Out>
uint32_t fromRuns(Runs<const float> in, size_t frames, Out out)
{
    uint32_t most = 0;
    const size_t channels = in.channels;
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c) {
            const float v = in.first[c * in.stride + f];
            out(f * channels + c, v);
            // Measured on the float before conversion, so a sample of 1.5 that is clipped in the
            // file still shows as 1.5 in the peak.
            const uint32_t m = magnitude(v);
            most = m > most ? m : most;
        }
    return most;
}

}  // namespace

namespace portable {

uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out)
{
    return toRuns(frames, out, [in](size_t i) { return in[i]; });
}

uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out)
{
    // Exact for every int16: -32768 gives -1.0 and 16384 gives 0.5.
    return toRuns(frames, out, [in](size_t i) { return static_cast<float>(in[i]) * 0x1p-15f; });
}

uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out)
{
    // The cast rounds values of more than 24 significant bits, so 2147483647 reads as 1.0.
    return toRuns(frames, out, [in](size_t i) { return static_cast<float>(in[i]) * 0x1p-31f; });
}

uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out)
{
    return fromRuns(in, frames, [out](size_t i, float v) { out[i] = v; });
}

uint32_t interleaveInt16(Runs<const float> in, size_t frames, int16_t* out)
{
    const Steps steps(16);
    // Steps leaves the step in the upper half of the int32, and the shift brings it down:
    // 1073741824 becomes 16384.
    return fromRuns(in, frames, [out, &steps](size_t i, float v) { out[i] = static_cast<int16_t>(steps(v) >> 16); });
}

uint32_t interleaveInt32(Runs<const float> in, size_t frames, int bits, int32_t* out)
{
    // At 24 bits, 0.5 is step 4194304, stored times 256 as 1073741824.
    const Steps steps(bits);
    return fromRuns(in, frames, [out, &steps](size_t i, float v) { out[i] = steps(v); });
}

}  // namespace portable

namespace {

const PassSet kPortable = {"portable",
                           portable::deinterleaveFloats,
                           portable::deinterleaveInt16,
                           portable::deinterleaveInt32,
                           portable::interleaveFloats,
                           portable::interleaveInt16,
                           portable::interleaveInt32};

// The fastest set this processor runs, chosen once.
const PassSet& chosen()
{
    // A local static is set up once, even when several threads call first. Taking the last entry
    // relies on passSets() listing the fastest set last.
    static const PassSet& set = [] () -> const PassSet& {
        const PassSet* sets[4];
        const size_t n = passSets(sets);
        return *sets[n - 1];
    }();
    return set;
}

}  // namespace

// The caller's array needs room for three entries on x86-64. The portable set is always added, so
// the count is at least 1.
size_t passSets(const PassSet** sets)
{
    size_t n = 0;
    sets[n++] = &kPortable;
#if defined(__x86_64__)
    // SSE2 belongs to every x86-64 processor and needs no test; AVX2 does not, so it is asked for
    // at run time.
    sets[n++] = &sse2Passes();
    if (morvek::haveAvx2())
        sets[n++] = &avx2Passes();
#elif defined(__aarch64__)
    sets[n++] = &neonPasses();
#endif
    return n;
}

// This and the passes below differ from the portable ones in speed, not in result, so callers need
// not know which set was chosen.
uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out)
{
    return chosen().deinterleaveFloats(in, frames, out);
}

uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out)
{
    return chosen().deinterleaveInt16(in, frames, out);
}

uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out)
{
    return chosen().deinterleaveInt32(in, frames, out);
}

uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out)
{
    return chosen().interleaveFloats(in, frames, out);
}

uint32_t interleaveInt16(Runs<const float> in, size_t frames, int16_t* out)
{
    return chosen().interleaveInt16(in, frames, out);
}

uint32_t interleaveInt32(Runs<const float> in, size_t frames, int bits, int32_t* out)
{
    return chosen().interleaveInt32(in, frames, bits, out);
}

}  // namespace morvek::host
