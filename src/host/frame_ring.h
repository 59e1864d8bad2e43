// A ring of interleaved audio frames between two threads, one writing and
// one reading, without locks: the audio thread of a live session reads the
// file's frames from one and writes the recording into another, and never
// waits on the thread at the other end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

namespace morvek::host {

class FrameRing {
public:
    // Room for `frames` frames (rounded up to a power of two) of `channels`
    // samples each; the memory is taken here, never later.
    FrameRing(size_t frames, size_t channels) : channels_(channels)
    {
        capacity_ = 1;
        while (capacity_ < frames)
            capacity_ *= 2;
        samples_.assign(capacity_ * channels_, 0.0f);
    }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    size_t channels() const { return channels_; }
    size_t capacity() const { return capacity_; }

    // Frames the reader may take; frames the writer may add.
    size_t readable() const
    {
        return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    size_t writable() const
    {
        return capacity_ - (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }

    // Up to `frames` frames added (the writer's side); how many.
    size_t write(const float* interleaved, size_t frames)
    {
        const size_t n = std::min(frames, writable());
        const size_t at = written_.load(std::memory_order_relaxed);
        copyIn(interleaved, n, at);
        written_.store(at + n, std::memory_order_release);
        return n;
    }

    // Up to `frames` frames taken (the reader's side); how many.
    size_t read(float* interleaved, size_t frames)
    {
        const size_t n = std::min(frames, readable());
        const size_t at = read_.load(std::memory_order_relaxed);
        copyOut(interleaved, n, at);
        read_.store(at + n, std::memory_order_release);
        return n;
    }

private:
    // Where frame `at` is in the ring, and how many of n frames fit before
    // it wraps.
    size_t place(size_t at) const { return at & (capacity_ - 1); }
    size_t beforeWrap(size_t n, size_t at) const { return std::min(n, capacity_ - place(at)); }

    void copyIn(const float* run, size_t n, size_t at)
    {
        const size_t first = beforeWrap(n, at), c = channels_;
        std::memcpy(samples_.data() + place(at) * c, run, first * c * sizeof(float));
        std::memcpy(samples_.data(), run + first * c, (n - first) * c * sizeof(float));
    }
    void copyOut(float* run, size_t n, size_t at) const
    {
        const size_t first = beforeWrap(n, at), c = channels_;
        std::memcpy(run, samples_.data() + place(at) * c, first * c * sizeof(float));
        std::memcpy(run + first * c, samples_.data(), (n - first) * c * sizeof(float));
    }

    size_t channels_, capacity_;
    std::vector<float> samples_;
    // Frames written and read since the start; they only grow (a size_t
    // wraps after far longer than any session).
    std::atomic<size_t> written_{0}, read_{0};
};

}  // namespace morvek::host
