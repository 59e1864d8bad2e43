#include "pipeline.h"

#include <algorithm>
#include <cmath>

#include "failure.h"
#include "samples.h"

namespace morvek::host {

Pipeline::Pipeline(InputReader& input, AtomicOutput& out, size_t chunkFrames, size_t inChannels,
                   size_t outChannels, const std::string& plugin)
    : chunkFrames_(chunkFrames)
{
    for (int i = 0; i < kChunks; ++i) {
        freeIn_.push(Chunk{std::vector<float>(chunkFrames * inChannels), 0, 0});
        freeOut_.push(Chunk{std::vector<float>(chunkFrames * outChannels), 0, 0});
    }
    reader_ = std::thread([this, &input, inChannels] { read(input, inChannels); });
    writer_ = std::thread([this, &out, outChannels, plugin] { write(out, outChannels, plugin); });
}

Pipeline::~Pipeline()
{
    stopAndJoin();
}

void Pipeline::stopAndJoin()
{
    stop_ = true;
    freeIn_.close();
    processed_.close();
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
}

void Pipeline::read(InputReader& input, size_t inChannels)
{
    try {
        std::vector<float> inter(chunkFrames_ * inChannels);
        while (!stop_) {
            std::optional<Chunk> c = freeIn_.pop();
            if (!c)
                break;
            const long long at = input.frames();
            const size_t n = input.read(inter.data(), chunkFrames_);
            if (n == 0)
                break;
            for (size_t ch = 0; ch < inChannels; ++ch) {
                float* run = c->samples.data() + ch * chunkFrames_;
                for (size_t i = 0; i < n; ++i)
                    run[i] = inter[i * inChannels + ch];
            }
            c->frames = n;
            c->first = at;
            filled_.push(std::move(*c));
        }
    } catch (...) {
        readError_ = std::current_exception();
    }
    filled_.close();
}

void Pipeline::write(AtomicOutput& out, size_t outStride, const std::string& plugin)
{
    try {
        std::vector<float> inter(chunkFrames_ * outStride);
        while (std::optional<Chunk> c = processed_.pop()) {
            if (!stop_) {
                const size_t n = c->frames;
                for (size_t ch = 0; ch < outStride; ++ch) {
                    const float* run = c->samples.data() + ch * chunkFrames_;
                    for (size_t i = 0; i < n; ++i)
                        inter[i * outStride + ch] = run[i];
                }
                const float peak = peakOf(inter.data(), n * outStride);
                if (!std::isfinite(peak)) {
                    const size_t k = firstNonFinite(inter.data(), n * outStride);
                    fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %lld",
                         plugin.c_str(), static_cast<double>(inter[k]), c->first + static_cast<long long>(k / outStride));
                }
                peakOut_ = std::max(peakOut_, static_cast<double>(peak));
                out.write(inter.data(), static_cast<sf_count_t>(n));
            }
            freeOut_.push(std::move(*c));
        }
    } catch (...) {
        writeError_ = std::current_exception();
        stop_ = true;
        freeOut_.close();
    }
}

std::optional<std::pair<Chunk, Chunk>> Pipeline::next()
{
    std::optional<Chunk> in = filled_.pop();
    if (!in)
        return std::nullopt;
    std::optional<Chunk> out = freeOut_.pop();
    if (!out)
        return std::nullopt;  // the writer failed
    return std::make_pair(std::move(*in), std::move(*out));
}

void Pipeline::done(Chunk in, Chunk out)
{
    out.frames = in.frames;
    out.first = in.first;
    processed_.push(std::move(out));
    freeIn_.push(std::move(in));
}

double Pipeline::finish()
{
    // Let the writer finish what it was given, then report the first
    // failure of any thread.
    processed_.close();
    writer_.join();
    if (writeError_)
        std::rethrow_exception(writeError_);
    stop_ = true;
    freeIn_.close();
    reader_.join();
    if (readError_)
        std::rethrow_exception(readError_);
    return peakOut_;
}

}  // namespace morvek::host
