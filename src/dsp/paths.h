// The two block processes behind Chain::process, which picks one by what the
// processor has; named here so that the tests can hold each to the bits.
#pragma once

#include <cstdint>

#include "chain.h"

namespace morvek {

// Every x86-64 processor: the two channels side by side (SSE2).
void processPairs(Chain& c, int32_t n, const float* const in[], float* const out[]);

// Processors with AVX2: all eight sections of a frame in one vector.
void processWavefront(Chain& c, int32_t n, const float* const in[], float* const out[]);

// Lays the sections' coefficients out for processWavefront; the tuning
// calls it whenever it changes them.
void layOutWavefront(Chain& c);

}  // namespace morvek
