// Where the vector block processes keep the eight sections: lanes 0-3 hold
// the left channel's turbo, first, second and third peak, lanes 4-7 the
// right's. The AVX2 process runs all eight lanes in one vector; the 4-lane
// process runs one vector per channel, lanes 0-3 and 4-7.
#pragma once

#include <cstdint>

namespace morvek {

struct Chain;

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

// The sections' states in lane order, for a block process to start from,
// and back into the sections when it is done.
struct LaneStates {
    float z1[kLanes], z2[kLanes];
};
LaneStates laneStates(const Chain& c);
void storeLaneStates(Chain& c, const LaneStates& s);

// Copies the sections' coefficients into c.lanes; the tuning calls it
// whenever it changes them.
void layOutLanes(Chain& c);

}  // namespace morvek
