// The 4-lane block process on aarch64 (NEON).
#include "../block_processes.h"
#include "../four_lanes.h"
#include "../wavefront.h"
#include "lanes_neon.h"

namespace morvek {

void processBlock4(Chain& c, int32_t n, const float* const in[], float* const out[])
{
    wavefront::Driver<FourLanes<NeonLanes>>::run(c, n, in, out);
}

}  // namespace morvek
