// The vector forms of the sample passes, one set per instruction set, each
// in a unit of its own (x86/, arm64/); sample_passes.cpp picks among them.
#pragma once

#include "sample_passes.h"

#if defined(__x86_64__)
#include "dsp/vtanh.h"  // haveAvx2(), which the block processes ask too
#endif

namespace morvek::host {

#if defined(__x86_64__)
const PassSet& sse2Passes();
const PassSet& avx2Passes();  // only where haveAvx2()
#elif defined(__aarch64__)
const PassSet& neonPasses();
#endif

}  // namespace morvek::host
