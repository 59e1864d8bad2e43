// x86-64: the block process and the vector tanh picked by what the processor
// has, AVX2 or the SSE2 every x86-64 processor has.
#include "../block_processes.h"
#include "../vtanh.h"

namespace morvek {

void processBlock(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    if (haveAvx2())
        processBlockAvx2(c, n, in, out);
    else
        processBlock4(c, n, in, out);
}

void tanhBlock(const float* in, float* out, size_t n)
{
    if (haveAvx2())
        tanhBlockAvx2(in, out, n);
    else
        tanhBlock4(in, out, n);
}

}  // namespace morvek
