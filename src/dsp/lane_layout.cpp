/*
 * Gathers the chain's separate filter sections into rows of eight lanes and scatters the states
 * back; kSections pairs them, so lane 5 is p1R.
 */
#include "lane_layout.h"

#include "chain.h"

namespace morvek {

LaneStates laneStates(const Chain& c)
{
    LaneStates s;
    for (int32_t j = 0; j < kLanes; ++j) {
        s.z1[j] = (c.*kSections[j]).z1;
        s.z2[j] = (c.*kSections[j]).z2;
    }
    return s;
}

void storeLaneStates(Chain& c, const LaneStates& s)
{
    for (int32_t j = 0; j < kLanes; ++j) {
        (c.*kSections[j]).z1 = s.z1[j];
        (c.*kSections[j]).z2 = s.z2[j];
    }
}

// updateFilters sets the right twins before this call, or lanes 4-7 would keep the previous
// coefficients.
void layOutLanes(Chain& c)
{
    for (int32_t j = 0; j < kLanes; ++j) {
        const Biquad& s = c.*kSections[j];
        c.lanes.b0[j] = s.b0;
        c.lanes.b1[j] = s.b1;
        c.lanes.b2[j] = s.b2;
        c.lanes.a1[j] = s.a1;
        c.lanes.a2[j] = s.a2;
    }
}

}  // namespace morvek
