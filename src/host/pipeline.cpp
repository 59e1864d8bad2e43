/*
 * Moves a render's audio in chunks between a reader thread, the caller's thread and a writer
 * thread. An input chunk goes from freeIn_ through filled_ to next(), and done() puts it back; an
 * output chunk goes from freeOut_ through processed_ to the writer and back. push() never waits
 * for room: the limit on chunks made is what holds a fast thread back. A thread's failure is kept
 * and closes the queue next() takes from; finish(), called last, throws it.
 */
#include "pipeline.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "failure.h"

namespace morvek::host {

// An unknown length gets the threads too. With chunks of 65536 frames, a total of 65536 stays on
// the caller's thread and 65537 starts both.
Pipeline::Pipeline(InputReader& input, AtomicOutput& out, size_t chunkFrames, size_t inChannels,
                   size_t outChannels, const std::string& plugin, long long total)
    : input_(input), out_(out), plugin_(plugin), chunkFrames_(chunkFrames), inChannels_(inChannels),
      outChannels_(outChannels), threads_(total <= 0 || static_cast<unsigned long long>(total) > chunkFrames)
{
    if (!threads_)
        return;
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { write(); });
}

Pipeline::~Pipeline()
{
    stopAndJoin();
}

void Pipeline::stopAndJoin()
{
    // Set before the closing, since a closed queue still hands out what it holds: the reader then
    // leaves its loop, and the writer empties processed_ without writing.
    stop_ = true;
    freeIn_.close();
    processed_.close();
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
}

std::optional<Chunk> Pipeline::newChunk(size_t channels, int& made) const
{
    if (made == kChunks)
        return std::nullopt;
    ++made;
    return Chunk{SampleBuffer<float>::cleared(chunkFrames_ * channels), 0, 0};
}

size_t chunkFramesFor(size_t block, long long total)
{
    // Blocks of 1000 frames give 65 * 1000 = 65000; a block of 100000 still gets one whole block.
    // block must not be 0.
    const size_t most = std::max<size_t>(1, kChunkFrames / block) * block;
    if (total <= 0 || static_cast<unsigned long long>(total) >= most)
        return most;
    // Rounded up: 1500 frames in blocks of 1000 give 2000.
    return (static_cast<size_t>(total) + block - 1) / block * block;
}

namespace {

// The conversions round to nearest as the program's arithmetic does
// everywhere, whatever floating-point mode a module may have left in the
// thread that starts the threads (a new thread takes its creator's), or in
// the caller's thread, whose mode is given back after.
class DefaultFloatMode {
public:
    DefaultFloatMode()
    {
        std::fegetenv(&saved_);
        std::fesetenv(FE_DFL_ENV);
    }
    ~DefaultFloatMode() { std::fesetenv(&saved_); }
    DefaultFloatMode(const DefaultFloatMode&) = delete;
    DefaultFloatMode& operator=(const DefaultFloatMode&) = delete;

private:
    std::fenv_t saved_;
};

}  // namespace

bool Pipeline::readChunk(Chunk& c)
{
    const DefaultFloatMode mode;
    const long long at = input_.frames();
    const size_t n = input_.read(c.samples.data(), chunkFrames_, chunkFrames_);
    c.frames = n;
    c.first = at;
    return n > 0;
}

void Pipeline::writeChunk(const Chunk& c)
{
    const DefaultFloatMode mode;
    const size_t n = c.frames;
    const float* runs = c.samples.data();
    // The runs lie chunkFrames_ apart even when fewer frames are used, so the second channel
    // starts at chunkFrames_, not at n.
    const uint32_t peak = out_.writeRuns(runs, chunkFrames_, n);
    if (peak >= kNonFinite) {
        // The first in the order of the frames, as they would have been
        // written.
        for (size_t f = 0; f < n; ++f)
            for (size_t ch = 0; ch < outChannels_; ++ch)
                if (!std::isfinite(runs[ch * chunkFrames_ + f]))
                    fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %lld",
                         plugin_.c_str(), static_cast<double>(runs[ch * chunkFrames_ + f]),
                         c.first + static_cast<long long>(f));
    }
    // Needs no lock: finish() reads it only after joining the writer.
    peakOut_ = std::max(peakOut_, static_cast<double>(peakValue(peak)));
}

void Pipeline::read()
{
    try {
        while (!stop_) {
            std::optional<Chunk> c = freeIn_.popOr([&] { return newChunk(inChannels_, madeIn_); });
            if (!c || !readChunk(*c))
                break;
            filled_.push(std::move(*c));
        }
    } catch (...) {
        readError_ = std::current_exception();
    }
    // Closed on every way out, after readError_ is set, or next() would wait forever.
    filled_.close();
}

void Pipeline::write()
{
    try {
        while (std::optional<Chunk> c = processed_.pop()) {
            if (!stop_)
                writeChunk(*c);
            freeOut_.push(std::move(*c));
        }
    } catch (...) {
        writeError_ = std::current_exception();
        stop_ = true;
        // Without this, next() could wait forever for an output chunk that no longer comes back.
        freeOut_.close();
    }
}

std::optional<std::pair<Chunk, Chunk>> Pipeline::next()
{
    std::optional<Chunk> in;
    if (threads_) {
        in = filled_.pop();
    } else {
        in = freeIn_.popOr([&] { return newChunk(inChannels_, madeIn_); });
        if (in && !readChunk(*in))
            in.reset();
    }
    if (!in)
        return std::nullopt;
    std::optional<Chunk> out = freeOut_.popOr([&] { return newChunk(outChannels_, madeOut_); });
    if (!out)
        return std::nullopt;  // the writer failed
    return std::make_pair(std::move(*in), std::move(*out));
}

void Pipeline::done(Chunk in, Chunk out)
{
    out.frames = in.frames;
    out.first = in.first;
    freeIn_.push(std::move(in));
    if (threads_) {
        processed_.push(std::move(out));
    } else {
        writeChunk(out);
        freeOut_.push(std::move(out));
    }
}

double Pipeline::finish()
{
    // Let the writer finish what it was given, then report the first
    // failure of any thread.
    processed_.close();
    if (writer_.joinable())
        writer_.join();
    if (writeError_)
        std::rethrow_exception(writeError_);
    // Set only once the writer has ended, as write() skips chunks after stop_ is set. A reader
    // waiting for a free chunk is woken by the closing.
    stop_ = true;
    freeIn_.close();
    if (reader_.joinable())
        reader_.join();
    if (readError_)
        std::rethrow_exception(readError_);
    return peakOut_;
}

}  // namespace morvek::host
