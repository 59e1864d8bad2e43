// Operations whose results land just below, on and just above the smallest
// normal float, and operands that are subnormal: built natively (computed
// with flush-to-zero and denormals-are-zero, the audio mode) and for
// WebAssembly (computed by its block process's flushing lanes), each writing
// its results to a raw file of floats, which must agree to the bit.
//
//   flush_probe OUT.raw
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__wasm__)
#include "dsp/wasm/lanes_wasm.h"
typedef morvek::Flushed4 V;
V load(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return morvek::WasmLanes::entering(v);
}
#else
#include "dsp/fpmode.h"
typedef float V __attribute__((vector_size(16)));
V load(const float* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
#endif

namespace {

struct Pairs {
    std::vector<float> a, b;
    void add(float x, float y)
    {
        a.push_back(x);
        b.push_back(y);
    }
};

float ofBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

Pairs cases()
{
    Pairs p;
    // Products around 2^-126 of two normal floats: a = A 2^-86, b = B 2^-87
    // with B near 2^47 / A, so that the exact product 2^-126 (AB / 2^47)
    // lies within some 2^-150 of 2^-126, on both sides (the results x86
    // flushes after rounding among them), of both signs.
    for (uint32_t i = 0; i < 3000; ++i) {
        const uint32_t A = (1u << 23) + (i * 2796203u) % (1u << 23);
        const uint64_t q = (uint64_t{1} << 47) / A;
        for (int d = -2; d <= 2; ++d) {
            const float a = std::ldexp(static_cast<float>(A), -86);
            const float b = std::ldexp(static_cast<float>(q + static_cast<uint64_t>(d)), -87);
            p.add(i & 1 ? -a : a, b);
        }
    }
    // Sums and differences around 2^-126: (2^-126 + i ulp) and -(2^-126 +
    // j ulp) give (i - j) ulp, exact and subnormal; twice 2^-126 and more
    // against them give results either side of 2^-126.
    for (uint32_t i = 0; i < 40; ++i)
        for (uint32_t j = 0; j < 40; ++j) {
            p.add(ofBits(0x00800000u + i), -ofBits(0x00800000u + j));
            p.add(ofBits(0x01000000u + i), -ofBits(0x00800000u + 2 * j));
        }
    // Subnormal operands (read as zeros of their sign) against normal ones.
    for (uint32_t bits : {1u, 2u, 0x400000u, 0x7fffffu, 0x80000001u, 0x807fffffu})
        for (float y : {1.0f, -1.0f, 0x1.0p100f, 0x1.0p-126f, 3.0f})
            p.add(ofBits(bits), y);
    // Products far below 2^-126 and far above it.
    p.add(0x1.0p-70f, 0x1.0p-70f);
    p.add(-0x1.0p-70f, 0x1.0p-70f);
    p.add(0x1.8p-63f, 0x1.8p-63f);
    p.add(1.5f, 0.001f);
    p.add(-1000.0f, 0.7f);
    while (p.a.size() % 4)
        p.add(0.0f, 0.0f);
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: flush_probe OUT.raw\n");
        return 2;
    }
    const Pairs p = cases();
    std::vector<float> out(3 * p.a.size());
    {
#if !defined(__wasm__)
        morvek::AudioFloatMode mode;
#endif
        for (size_t i = 0; i < p.a.size(); i += 4) {
            const V a = load(&p.a[i]), b = load(&p.b[i]);
            const V r[3] = {a * b, a + b, a - b};
            for (int k = 0; k < 3; ++k)
                std::memcpy(&out[3 * i + 4 * static_cast<size_t>(k)], &r[k], sizeof r[k]);
        }
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(out.data(), sizeof(float), out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "flush_probe: error: %s: cannot write\n", argv[1]);
        return 1;
    }
    std::printf("%zu results written\n", out.size());
    return 0;
}
