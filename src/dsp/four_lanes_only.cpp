// The processors whose only block process and tanh kernel are the 4-lane
// ones: aarch64 (NEON is part of the architecture) and WebAssembly (its
// 128-bit SIMD).
#include "block_processes.h"
#include "vtanh.h"

namespace morvek {

void processBlock(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    processBlock4(c, n, in, out);
}

void tanhBlock(const float* in, float* out, size_t n)
{
    tanhBlock4(in, out, n);
}

}  // namespace morvek
