// The 4-lane block process for every x86-64 processor (SSE2).
#include "../paths.h"
#include "../quads.h"
#include "lanes_sse2.h"

namespace morvek {

void processQuads(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    quads::Process<Sse2Lanes>::run(c, n, in, out);
}

}  // namespace morvek
