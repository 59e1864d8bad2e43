// x86-64: the block process and the vector tanh picked by what the processor
// has, AVX2 or the SSE2 every x86-64 processor has.
#include "../block_processes.h"
#include "../vtanh.h"

#if defined(__APPLE__)
#include <cpuid.h>

#include <atomic>
#endif

namespace morvek {

#if defined(__APPLE__)
// The compiler runtime that answers __builtin_cpu_supports is not linked on
// macOS: the processor is asked itself, once, in this baseline unit (the
// AVX2 units are built for AVX2 throughout under clang). AVX2 needs the
// instructions (cpuid leaves 1 and 7) and the system saving the ymm
// registers (OSXSAVE, then xgetbv: the SSE and AVX states).
bool haveAvx2()
{
    static std::atomic<int> known{0};  // 0: not asked yet, 1: no AVX2, 2: AVX2
    int k = known.load(std::memory_order_relaxed);
    if (k == 0) {
        unsigned a, b, c, d, saved = 0, high;
        bool avx2 = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX);
        if (avx2)
            __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
        avx2 = avx2 && (saved & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
        k = avx2 ? 2 : 1;
        known.store(k, std::memory_order_relaxed);
    }
    return k == 2;
}
#endif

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
