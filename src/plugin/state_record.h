// An instance's saved state, the same in the VST 3 and CLAP formats: a tag
// and a version, then (from version 2 on) the bypass, all little-endian.
//
//   version 1: 'M' 'R' 'V' 'K', uint32 1                 (8 bytes)
//   version 2: 'M' 'R' 'V' 'K', uint32 2, uint32 0 or 1  (12 bytes: bypassed)
//
// Version 2 is written; both are read (a version 1 record is an instance
// not bypassed). An empty stream is a fresh instance's state. Anything else
// (another tag or version, a record cut short, a bypass other than 0 or 1)
// is refused, and the instance keeps what it had. A record ends where its
// bytes do: whatever follows it in a stream belongs to whoever wrote the
// stream (hosts may hand a stream over a whole preset or session), so it
// is neither read nor judged.
#pragma once

#include <cstdint>
#include <cstring>

namespace morvek::plugin::state {

constexpr unsigned char kTag[4] = {'M', 'R', 'V', 'K'};
constexpr uint32_t kVersion = 2;
constexpr int64_t kHeader = 8, kSize = 12;

// Streams may move fewer bytes per call than asked: move(bytes, n) moves up
// to n and answers how many (0 at the end of the stream) or -1 when it
// fails. Goes on until the n bytes have moved or a call moves nothing; the
// bytes moved come back, or -1 when a call fails or claims more than it was
// asked for.
template <class Move>
int64_t moveAll(Move move, unsigned char* bytes, int64_t n)
{
    int64_t done = 0;
    while (done < n) {
        const int64_t moved = move(bytes + done, n - done);
        if (moved < 0 || moved > n - done)
            return -1;
        if (moved == 0)
            break;
        done += moved;
    }
    return done;
}

inline void put32(unsigned char* at, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        at[b] = static_cast<unsigned char>(v >> (8 * b));
}

inline uint32_t get32(const unsigned char* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Writes the record; whether all of it was taken.
template <class Move>
bool save(Move move, bool bypassed)
{
    unsigned char record[kSize];
    std::memcpy(record, kTag, sizeof kTag);
    put32(record + 4, kVersion);
    put32(record + 8, bypassed ? 1 : 0);
    return moveAll(move, record, kSize) == kSize;
}

enum class Outcome { fresh, loaded, refused };
struct Loaded {
    Outcome outcome;
    bool bypassed;  // for a record loaded; false for a fresh state
};

// Reads a record, and not a byte past it.
template <class Move>
Loaded load(Move move)
{
    unsigned char record[kSize] = {};
    const int64_t got = moveAll(move, record, kHeader);
    if (got == 0)
        return {Outcome::fresh, false};
    if (got != kHeader || std::memcmp(record, kTag, sizeof kTag) != 0)
        return {Outcome::refused, false};
    const uint32_t version = get32(record + 4);
    if (version == 1)
        return {Outcome::loaded, false};
    if (version != 2 || moveAll(move, record + kHeader, kSize - kHeader) != kSize - kHeader)
        return {Outcome::refused, false};
    const uint32_t bypassed = get32(record + kHeader);
    if (bypassed > 1)
        return {Outcome::refused, false};
    return {Outcome::loaded, bypassed == 1};
}

}  // namespace morvek::plugin::state
