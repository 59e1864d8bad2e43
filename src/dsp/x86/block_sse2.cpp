// The 4-lane block process for every x86-64 processor (SSE2).
#include "../block_processes.h"
#include "../four_lanes.h"
#include "../wavefront.h"
#include "lanes_sse2.h"

namespace morvek {

void processBlock4(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    wavefront::Driver<FourLanes<Sse2Lanes>>::run(c, n, in, out);
}

}  // namespace morvek
