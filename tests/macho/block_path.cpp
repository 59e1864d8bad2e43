// Which block process a macOS bundle's x86_64 slice chose where it runs:
// loads the VST 2.x bundle, renders one block, and reads the answer its
// processor check keeps (1: SSE2, 2: AVX2; the compiler may keep it in a
// byte, little-endian either way). Prints the name; exits 1 if it is not
// EXPECTED.
//
//   macho_block_path BUNDLE.vst EXPECTED     (SSE2 or AVX2)
#include <cstdio>
#include <cstring>
#include <vector>

#include "loader.h"
#include "plugin/vst2/vst.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: macho_block_path BUNDLE.vst SSE2|AVX2\n");
        return 2;
    }
    auto entry = reinterpret_cast<AEffect* (*)(audioMasterCallback)>(macho::symbolOf(argv[1], "VSTPluginMain"));
    const auto* known = static_cast<const unsigned char*>(macho::localSymbol(argv[1], "__ZZN6morvek8haveAvx2EvE5known"));
    if (!entry || !known) {
        std::printf("FAIL: no VSTPluginMain or processor check in %s\n", argv[1]);
        return 1;
    }
    AEffect* e = entry([](AEffect*, int32_t, int32_t, intptr_t, void*, float) -> intptr_t { return 0; });
    e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
    e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    std::vector<float> l(64, 0.25f), r(64, -0.25f), ol(64), orr(64);
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), orr.data()};
    e->processReplacing(e, ins, outs, 64);
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
    const char* chosen = *known == 2 ? "AVX2" : *known == 1 ? "SSE2" : "none";
    std::printf("%s: the block process chosen here is %s\n", argv[1], chosen);
    return std::strcmp(chosen, argv[2]) == 0 ? 0 : 1;
}
