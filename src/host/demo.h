// The built-in demo clip: synthesised in code, no sample files.
#pragma once

#include <vector>

namespace morvek::host {

constexpr int kDemoRate = 48000;

// About 8 seconds of interleaved stereo at kDemoRate: a plucked bass and
// guitar riff over a few drum hits, then a rising sweep at a quiet and at a
// loud level, so that the level-driven drive and the turbo peak are heard.
std::vector<float> demoClip();

}  // namespace morvek::host
