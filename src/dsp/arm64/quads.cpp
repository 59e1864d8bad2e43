// The 4-lane block process on aarch64 (NEON).
#include "../paths.h"
#include "../quads.h"
#include "lanes_neon.h"

namespace morvek {

void processQuads(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    quads::Process<NeonLanes>::run(c, n, in, out);
}

}  // namespace morvek
