// The render's one pass over a chunk each way between a file's interleaved
// frames, in the encoding's own width, and the effect's channel runs:
// converting, (de)interleaving and measuring the peak at once. Each pass
// has a portable form, which defines the result, and vector forms for the
// processor (SSE2 and AVX2 on x86-64, chosen at run time; NEON on aarch64)
// that give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace morvek::host {

// Channel runs: channel c's frames from first + c * stride.
template <class T>
struct Runs {
    T* first;
    size_t stride;
    size_t channels;
};

// The samples of the passes' integer forms: k steps of an encoding of
// `bits` bits stand for k / 2^(bits-1), held in the top bits of an int32
// for 8, 24 and 32 bits and as they are in an int16 for 16 bits (which is
// how libsndfile reads and writes them without converting again).
//
// Writing, a sample is scaled, rounded to the nearest step (ties to even),
// clipped to the encoding's range (infinities too) and a NaN made step 0.
// Reading, an int32 is i / 2^31 rounded to a float (exact for up to 24
// bits), an int16 k / 2^15.
//
// Every pass returns the peak of the float samples it read or wrote as the
// bit pattern of the largest magnitude: the order of those patterns is that
// of the magnitudes, infinity above every finite value and a NaN above it,
// so one at or above 0x7F800000 says that a sample is not finite.

// Interleaved frames to channel runs.
uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out);
uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out);
uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out);

// Channel runs to interleaved frames; an int32 encoding of `bits` (8, 24
// or 32).
uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out);
uint32_t interleaveInt16(Runs<const float> in, size_t frames, int16_t* out);
uint32_t interleaveInt32(Runs<const float> in, size_t frames, int bits, int32_t* out);

// The portable forms, which the vector forms are held to, and which they
// use for channel counts they have no form of (any but 1 and 2) and for
// the frames after their last whole vector.
namespace portable {
uint32_t deinterleaveFloats(const float* in, size_t frames, Runs<float> out);
uint32_t deinterleaveInt16(const int16_t* in, size_t frames, Runs<float> out);
uint32_t deinterleaveInt32(const int32_t* in, size_t frames, Runs<float> out);
uint32_t interleaveFloats(Runs<const float> in, size_t frames, float* out);
uint32_t interleaveInt16(Runs<const float> in, size_t frames, int16_t* out);
uint32_t interleaveInt32(Runs<const float> in, size_t frames, int bits, int32_t* out);
}  // namespace portable

// The passes of one instruction set, for the tests to hold each to the
// portable form whatever the processor would pick; null members where this
// processor lacks the set.
struct PassSet {
    const char* name;
    uint32_t (*deinterleaveFloats)(const float*, size_t, Runs<float>);
    uint32_t (*deinterleaveInt16)(const int16_t*, size_t, Runs<float>);
    uint32_t (*deinterleaveInt32)(const int32_t*, size_t, Runs<float>);
    uint32_t (*interleaveFloats)(Runs<const float>, size_t, float*);
    uint32_t (*interleaveInt16)(Runs<const float>, size_t, int16_t*);
    uint32_t (*interleaveInt32)(Runs<const float>, size_t, int, int32_t*);
};

// Every set built for this processor family, the portable one first, and
// those this processor can run only: the portable one, SSE2 and AVX2
// (where it has it) on x86-64, NEON on aarch64.
size_t passSets(const PassSet** sets);

// The magnitude a peak's bit pattern stands for.
inline float peakValue(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

constexpr uint32_t kNonFinite = 0x7F800000u;

// v (a sample times 2^(bits-1), dither added) rounded to the nearest step,
// ties to even: adding and taking away 1.5 * 2^52 rounds a double of
// magnitude below 2^51 to an integer in plain arithmetic. Then clipped to
// [-scale, top]; a NaN is step 0.
inline int32_t roundedSteps(double v, double scale, double top)
{
    const double round = 0x1.8p52;
    double k = (v + round) - round;
    k = k > top ? top : (k < -scale ? -scale : k);
    return k == k ? static_cast<int32_t>(k) : 0;
}

// Room for samples that are about to be written, not cleared first: a
// large one is then memory the system hands over only as it is used.
template <class T>
class SampleBuffer {
public:
    SampleBuffer() = default;
    explicit SampleBuffer(size_t n) : p_(n ? static_cast<T*>(std::malloc(n * sizeof(T))) : nullptr), n_(n)
    {
        if (n && !p_)
            throw std::bad_alloc();
    }
    // Room cleared to zeros, which fresh memory from the system already is
    // (so that a large one costs no more than one not cleared).
    static SampleBuffer cleared(size_t n)
    {
        SampleBuffer b;
        b.p_ = n ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr;
        if (n && !b.p_)
            throw std::bad_alloc();
        b.n_ = n;
        return b;
    }
    ~SampleBuffer() { std::free(p_); }
    SampleBuffer(SampleBuffer&& o) noexcept : p_(o.p_), n_(o.n_)
    {
        o.p_ = nullptr;
        o.n_ = 0;
    }
    SampleBuffer& operator=(SampleBuffer&& o) noexcept
    {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    T* data() { return p_; }
    const T* data() const { return p_; }
    size_t size() const { return n_; }
    // Room for n samples, made anew (what was there lost) when there is
    // less; kept from one use to the next.
    T* atLeast(size_t n)
    {
        if (n_ < n)
            *this = SampleBuffer(n);
        return p_;
    }

private:
    T* p_ = nullptr;
    size_t n_ = 0;
};

}  // namespace morvek::host
