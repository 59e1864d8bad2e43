#include "lane_layout.h"

#include "chain.h"

namespace morvek {

Biquad& sectionInLane(Chain& c, int32_t lane)
{
    Biquad* const inOrder[kLanes] = {&c.turboL, &c.p1L, &c.p2L, &c.p3L, &c.turboR, &c.p1R, &c.p2R, &c.p3R};
    return *inOrder[lane];
}

void layOutLanes(Chain& c)
{
    for (int32_t j = 0; j < kLanes; ++j) {
        const Biquad& s = sectionInLane(c, j);
        c.lanes.b0[j] = s.b0;
        c.lanes.b1[j] = s.b1;
        c.lanes.b2[j] = s.b2;
        c.lanes.a1[j] = s.a1;
        c.lanes.a2[j] = s.a2;
    }
}

}  // namespace morvek
