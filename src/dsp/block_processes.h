// The block processes behind Chain::process, named here so that the tests
// and the benchmark can hold each to the bits and time it. Both run the
// wavefront of wavefront.h; they differ in how many lanes a vector holds.
#pragma once

#include <cstdint>

#include "chain.h"

namespace morvek {

// The one Chain::process runs: chosen at run time on x86-64 (AVX2 where the
// processor has it), at build time on aarch64 (NEON is always there).
void processBlock(Chain& c, int32_t n, const float* const in[], float* const out[]);

// Every processor: one vector of four lanes per channel (SSE2, NEON).
void processBlock4(Chain& c, int32_t n, const float* const in[], float* const out[]);

#if defined(__x86_64__) || defined(_M_X64)
// Processors with AVX2: all eight sections of a frame in one 8-lane vector.
void processBlockAvx2(Chain& c, int32_t n, const float* const in[], float* const out[]);
#endif

}  // namespace morvek
