// The three threads of a render: the reader deinterleaves and checks the
// input, the caller's thread runs the effect over each chunk, the writer
// checks, interleaves and encodes the output. Chunks of many blocks, one run
// of frames per channel, circulate between them through bounded queues: a
// few of them, made as the threads first need them (a short file needs one
// of each), so memory stays the same however long the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_input.h"
#include "audiofile.h"
#include "sample_passes.h"

namespace morvek::host {

// A bounded queue between the threads of a render.
template <class T>
class Queue {
public:
    // Waits for an item; nothing once the queue is closed and empty.
    std::optional<T> pop()
    {
        return popOr([] { return std::optional<T>(); });
    }

    // An item, or where none is waiting one that make() makes (an
    // optional: none when no more may be made), else waits for one.
    template <class Make>
    std::optional<T> popOr(Make make)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.empty() && !closed_)
            if (std::optional<T> made = make())
                return made;
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // No more items: pop() returns what is left, then nothing.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// Frames per chunk passed between the threads at most (rounded to whole
// blocks; a shorter file's length), and chunks in flight per queue: some
// 4 MB of samples in all for stereo.
constexpr size_t kChunkFrames = 65536;
constexpr int kChunks = 4;

// The frames of a render's chunks: kChunkFrames in whole blocks, or fewer
// for a file known to be shorter (total frames; 0 when not known).
size_t chunkFramesFor(size_t block, long long total);

struct Chunk {
    // A run of the chunk's length per channel; cleared when made, so that
    // an effect that leaves an output unwritten leaves silence there.
    SampleBuffer<float> samples;
    size_t frames;               // used of it
    long long first;             // the file's frame the chunk starts at
};

// The reader and the writer thread, started on construction. The caller
// takes each chunk read with a free chunk for its output (next()), fills
// the output and hands both back (done()); finish() lets the writer write
// what it was given and reports the first failure of either thread.
// Destroyed without finish(), as on a failure of the caller's, the threads
// are stopped and joined: nothing more is written. A file known to fit in
// one chunk is read and written on the caller's thread instead (next()
// reads, done() writes, either throwing its failure), as no thread would
// have anything to overlap with.
class Pipeline {
public:
    // `plugin` names the effect in the message of a non-finite output;
    // total: the frames the input says it holds, 0 when it does not say.
    Pipeline(InputReader& input, AtomicOutput& out, size_t chunkFrames, size_t inChannels, size_t outChannels,
             const std::string& plugin, long long total);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The next chunk read and a free one for its output; nothing at the end
    // of the input or once the writer has failed.
    std::optional<std::pair<Chunk, Chunk>> next();
    // The output of `in` to the writer, `in` back to the reader.
    void done(Chunk in, Chunk out);
    // Waits for the writer, then throws the first failure of the writer or
    // the reader; the output's peak (linear).
    double finish();

private:
    void read();
    void write();
    // One chunk read (false at the end of the input), one written.
    bool readChunk(Chunk& c);
    void writeChunk(const Chunk& c);
    void stopAndJoin();

    // A new chunk of the channels' runs while fewer than kChunks have been
    // made (counted in made); none after.
    std::optional<Chunk> newChunk(size_t channels, int& made) const;

    InputReader& input_;
    AtomicOutput& out_;
    std::string plugin_;
    size_t chunkFrames_, inChannels_, outChannels_;
    bool threads_;
    int madeIn_ = 0, madeOut_ = 0;
    Queue<Chunk> freeIn_, filled_, freeOut_, processed_;
    std::atomic<bool> stop_{false};
    std::exception_ptr readError_, writeError_;
    double peakOut_ = 0;
    std::thread reader_, writer_;
};

}  // namespace morvek::host
