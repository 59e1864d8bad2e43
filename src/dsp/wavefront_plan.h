// The schedule both vector block processes follow, the AVX2 one and the
// 4-lane one (SSE2, NEON), as the driver of wavefront.h runs it for each:
// the sections of a frame side by side in the lanes (lane_layout.h), run as
// a wavefront. At step s the first peaks take frame s, the second peaks
// frame s-1 (the first peaks' output of the step before), the third frame
// s-2, and the turbo peaks frame s-8 (the third peaks' output, shaped, once
// the shaper has had it). Every lane computes exactly the scalar section's
// operations, so the bits are those of one frame at a time; only the order
// in which independent work is done changes. Steps whose lanes would run
// ahead of the block's first or past its last frame keep those lanes' states
// untouched.
//
// Only the two recursions, the sections' and the envelope's, run step by
// step. The steps run in groups of four; after each group the shaper takes
// the four third-peak outputs the group produced, frames s0-2 to s0+1 for
// the group from step s0, and the blend and gain the four frames whose
// turbo outputs it completed, frames s0-10 to s0-7. Each chunk of steps
// admits its input first and ends with the clipper over the frames it
// completed.
#pragma once

#include <cstdint>
#include <cstring>

#include "lane_layout.h"

namespace morvek {

namespace wavefront {

constexpr int32_t kTurboDelay = 8;  // steps the turbo lanes run behind the first peaks
constexpr int32_t kThirdDelay = 2;  // steps the third peaks run behind the first
// Frames from a group's first step back to the first frame it blends: the
// turbo output of frame f comes at step f + kTurboDelay, and the groups
// follow the shaper's alignment.
constexpr int32_t kBlendLag = kTurboDelay + kThirdDelay;
constexpr int32_t kGroup = 4;       // steps per group
constexpr int32_t kChunk = 128;     // steps per chunk, a multiple of kAdmitted
constexpr int32_t kStretch = 32;    // steps the last chunk may take beyond kChunk,
                                    // rather than leave them to a chunk of their own
constexpr int32_t kLongest = kChunk + kStretch;
constexpr int32_t kMargin = 16;     // entries kept from the chunk before
constexpr int32_t kGroupMargin = 4; // shaper outputs kept from the chunk before
constexpr int32_t kAdmitted = 8;    // input frames admitted at a time
// Entries by frame (or step) in a chunk's buffers: the margin, the longest
// chunk, and one admission past it.
constexpr int32_t kEntries = kMargin + kLongest + kAdmitted;
constexpr int32_t kGroupEntries = kGroupMargin + kLongest / kGroup + 1;

// The lanes' delays: the step at which each starts on the block's first
// frame.
constexpr int32_t kLaneDelay[kLanes] = {kTurboDelay, 0, 1, kThirdDelay, kTurboDelay, 0, 1, kThirdDelay};
static_assert(kLaneTurbo == 0 && kLanePeak1 == 1 && kLanePeak2 == 2 && kLanePeak3 == 3,
              "the delays follow the lane order");

// The edge steps' lane masks, looked up rather than computed: started[s]
// for s < kTurboDelay (and all lanes from then on), the lanes whose first
// frame has come; unfinished[0] while frames remain for every lane, and
// unfinished[q + 1] at step n + q, the lanes whose last frame has not yet
// passed.
struct EdgeMasks {
    int32_t started[kTurboDelay + 1][kLanes];
    int32_t unfinished[kTurboDelay + 2][kLanes];
};

constexpr EdgeMasks edgeMasks()
{
    EdgeMasks m{};
    for (int32_t lane = 0; lane < kLanes; ++lane) {
        for (int32_t s = 0; s <= kTurboDelay; ++s)
            m.started[s][lane] = s >= kLaneDelay[lane] ? -1 : 0;
        m.unfinished[0][lane] = -1;
        for (int32_t q = 0; q <= kTurboDelay; ++q)
            m.unfinished[q + 1][lane] = q < kLaneDelay[lane] ? -1 : 0;
    }
    return m;
}

constexpr EdgeMasks kEdgeMasks = edgeMasks();

// The masks of the lanes live at step s of a block of n frames.
inline const int32_t* startedAt(int32_t s)
{
    return kEdgeMasks.started[s < kTurboDelay ? s : kTurboDelay];
}
inline const int32_t* unfinishedAt(int32_t s, int32_t n)
{
    const int32_t late = s - n;
    return kEdgeMasks.unfinished[late < 0 ? 0 : (late > kTurboDelay ? kTurboDelay + 1 : late + 1)];
}

// At the end of a chunk, the entries the next chunk still reads, moved to
// the front of a process's buffers (which name them alike).
template <class Buffers>
inline void keepForNextChunk(Buffers& b)
{
    const size_t kept = (kMargin + kAdmitted) * sizeof(float);
    std::memmove(b.inL, b.inL + kChunk, kept);
    std::memmove(b.inR, b.inR + kChunk, kept);
    std::memmove(b.level, b.level + kChunk, kept);
    std::memmove(b.env, b.env + kChunk, kept);
    std::memmove(b.y, b.y + kChunk, kMargin * sizeof b.y[0]);
    std::memmove(b.shaped, b.shaped + kChunk / kGroup, kGroupMargin * sizeof b.shaped[0]);
}

}  // namespace wavefront

}  // namespace morvek
