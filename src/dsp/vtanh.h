// tanh for many floats at once: the bits of glibc 2.36's tanhf on x86-64, and
// the module's own definition of tanh on every platform.
#pragma once

#include <cstddef>

namespace morvek {

// out[i] = tanh(in[i]) for i < n; out may be in. Picks the widest vector
// unit the processor has.
void tanhBlock(const float* in, float* out, size_t n);

// Four lanes at a time, on every processor (SSE2, NEON).
void tanhBlock4(const float* in, float* out, size_t n);

#if defined(__x86_64__) || defined(_M_X64)
// Eight lanes at a time (only where the processor has AVX2).
void tanhBlockAvx2(const float* in, float* out, size_t n);

// Both channels of a run at once (AVX2 only): outL[i] = tanh(inL[i]) and
// outR[i] = tanh(inR[i]) for i < n. Each output may be its own input.
void tanhPairAvx2(const float* inL, const float* inR, float* outL, float* outR, size_t n);
bool haveAvx2();
#endif

}  // namespace morvek
