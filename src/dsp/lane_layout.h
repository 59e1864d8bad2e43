// Where the vector block processes keep the eight sections: lanes 0-3 hold
// the left channel's turbo, first, second and third peak, lanes 4-7 the
// right's. The AVX2 process runs all eight lanes in one vector; the 4-lane
// process runs one vector per channel, lanes 0-3 and 4-7.
#pragma once

#include <cstdint>

namespace morvek {

struct Chain;
class Biquad;

constexpr int32_t kLaneTurbo = 0;
constexpr int32_t kLanePeak1 = 1;
constexpr int32_t kLanePeak2 = 2;
constexpr int32_t kLanePeak3 = 3;
constexpr int32_t kLanesPerChannel = 4;
constexpr int32_t kLanes = 2 * kLanesPerChannel;

// The sections' coefficients in lane order, one row of eight lanes per
// coefficient; set with the tuning. Until then the sections are flat, and
// so are these.
struct LaneCoefficients {
    float b0[kLanes] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float b1[kLanes] = {};
    float b2[kLanes] = {};
    float a1[kLanes] = {};
    float a2[kLanes] = {};
};

// The section lane l runs.
Biquad& sectionInLane(Chain& c, int32_t lane);

// Copies the sections' coefficients into c.lanes; the tuning calls it
// whenever it changes them.
void layOutLanes(Chain& c);

}  // namespace morvek
