// The 4-lane kernel of the vector tanh (see tanh_lanes.h for the algorithm),
// in GCC's generic vectors: SSE2 on x86-64, NEON on aarch64.
#include "vtanh.h"

#include "vtanh_run.h"

namespace morvek {

void tanhBlock4(const float* in, float* out, size_t n)
{
    tanhRun<4>(in, out, n);
}

}  // namespace morvek
