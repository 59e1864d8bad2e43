#include "render.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include <cerrno>

#include "audiofile.h"
#include "failure.h"
#include "loader.h"
#include "pipeline.h"

namespace morvek::host {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string dbfs(double peak)
{
    if (peak <= 0)
        return "-inf dBFS";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dBFS", 20.0 * std::log10(peak));
    return buf;
}

// How a file's channels meet the effect, as a DAW routes a track into a
// plug-in: for each instance, the file channel each of its inputs reads (-1:
// silence), and the output channel each of its outputs writes (-1: left
// out); and what to say of it in the summary.
struct Routing {
    std::vector<std::vector<int>> in, out;
    int outChannels = 0;
    std::string note;
};

// 0, 1, ..., n - 1.
std::vector<int> upTo(int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; ++k)
        v.push_back(k);
    return v;
}

Routing routingFor(int channels, int inputs, int outputs, const RenderOptions& o)
{
    Routing r;
    if (channels == inputs) {
        // Straight: channel k into input k.
        r.in = {upTo(inputs)};
        r.out = {upTo(outputs)};
        r.outChannels = outputs;
    } else if (inputs == 1 && (outputs == 1 || (outputs == 2 && channels == 2))) {
        // A mono effect: one instance per channel. One with two outputs on a
        // stereo file keeps the left instance's left output and the right
        // one's right output, as a DAW's mono plug-in on each side of a
        // stereo track would sound.
        for (int c = 0; c < channels; ++c) {
            r.in.push_back({c});
            r.out.push_back(outputs == 1 ? std::vector<int>{c} : (c == 0 ? std::vector<int>{0, -1}
                                                                           : std::vector<int>{-1, 1}));
        }
        r.outChannels = channels;
        r.note = " (" + std::to_string(channels) + " instances, one per channel" +
                 (outputs == 2 ? ": the left one's left output, the right one's right output)" : ")");
    } else if (channels < inputs) {
        // More inputs than channels: a mono file feeds the main pair, a file
        // of more channels its first inputs; the rest (a side chain, as a
        // rule) get silence.
        const int fed = channels == 1 ? 2 : channels;
        std::vector<int> in(static_cast<size_t>(inputs), -1);
        for (int k = 0; k < fed; ++k)
            in[static_cast<size_t>(k)] = channels == 1 ? 0 : k;
        r.in = {in};
        r.out = {upTo(outputs)};
        r.outChannels = outputs;
        r.note = channels == 1 ? " (the one channel into inputs 1 and 2" : " (the channels into inputs 1-" +
                                                                            std::to_string(channels);
        r.note += fed < inputs ? ", input" + std::string(inputs - fed > 1 ? "s " : " ") + std::to_string(fed + 1) +
                                     (inputs - fed > 1 ? "-" + std::to_string(inputs) : "") + " silent)"
                               : ")";
    } else {
        fail(Exit::input,
             "%s: has %d channels, which %s does not fit: it takes %d input%s and gives %d output%s; give a file "
             "of at most %d channels",
             shownName(o.input, false).c_str(), channels, o.plugin.c_str(), inputs, inputs == 1 ? "" : "s", outputs,
             outputs == 1 ? "" : "s", inputs);
    }
    return r;
}

// Frames per chunk passed between the threads (rounded to whole blocks),
// and chunks in flight per queue: some 4 MB of samples in all for stereo.
constexpr size_t kChunkFrames = 65536;
constexpr int kChunks = 4;

struct Chunk {
    std::vector<float> samples;  // a run of the chunk's length per channel
    size_t frames;               // used of it
    long long first;             // the file's frame the chunk starts at
};

// The largest magnitude among the samples; infinity or NaN when one is not
// finite. On the bit patterns without their sign, whose order is that of
// the magnitudes, so that the compiler vectorises the loop.
float peakOf(const float* v, size_t n)
{
    uint32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, &v[i], sizeof b);
        b &= 0x7FFFFFFFu;
        most = b > most ? b : most;
    }
    float peak;
    std::memcpy(&peak, &most, sizeof peak);
    return peak;
}

size_t firstNonFinite(const float* v, size_t n)
{
    size_t i = 0;
    while (i < n && std::isfinite(v[i]))
        ++i;
    return i;
}

// The input read in runs of interleaved frames, each checked: a read that
// fails and a sample that is not finite are the input's failures.
class InputReader {
public:
    InputReader(SNDFILE* f, const SF_INFO& info, const std::string& name)
        : f_(f), channels_(static_cast<size_t>(info.channels)), name_(name),
          mpeg_((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
    {
    }

    // Up to `frames` frames into buf; 0 at the end.
    size_t read(float* buf, size_t frames)
    {
        sf_count_t got;
        {
            // The MP3 decoder prints notes of its own while it reads.
            std::optional<QuietStderr> quiet;
            if (mpeg_)
                quiet.emplace();
            got = sf_readf_float(f_, buf, static_cast<sf_count_t>(frames));
        }
        if (got < 0 || (got == 0 && sf_error(f_) != SF_ERR_NO_ERROR)) {
            // (The MP3 decoder's own reason says nothing to a user, and the
            // frames it decoded in the failed read are not known.)
            if (mpeg_)
                fail(Exit::input, "%s: cannot be decoded to its end: the MP3 data is cut short or damaged",
                     name_.c_str());
            fail(Exit::input, "%s: read failed (%s)", name_.c_str(), sf_strerror(f_));
        }
        const size_t n = static_cast<size_t>(got);
        const float peak = peakOf(buf, n * channels_);
        if (!std::isfinite(peak)) {
            const size_t k = firstNonFinite(buf, n * channels_);
            fail(Exit::input, "%s: non-finite sample (%g) at frame %lld", name_.c_str(), static_cast<double>(buf[k]),
                 at_ + static_cast<long long>(k / channels_));
        }
        peak_ = std::max(peak_, static_cast<double>(peak));
        at_ += static_cast<long long>(n);
        return n;
    }

    long long frames() const { return at_; }
    double peak() const { return peak_; }

private:
    SNDFILE* f_;
    size_t channels_;
    std::string name_;
    bool mpeg_;
    long long at_ = 0;
    double peak_ = 0;
};

}  // namespace

InputFile openRenderInput(const RenderOptions& o, SF_INFO& info)
{
    info = SF_INFO{};
    if (o.rawSubtype) {
        info.format = SF_FORMAT_RAW | o.rawSubtype;
        info.channels = o.rawChannels;
        info.samplerate = o.rawRate;
    }
    return openInput(o.input, info, o.rawSubtype != 0);
}

RenderSummary render(const RenderOptions& o, const Progress& progress)
{
    const auto started = Clock::now();
    const bool toStdout = o.output == "-";
    if (toStdout && o.format.empty())
        fail(Exit::usage, "standard output: has no extension to name its type; give --format (wav, flac, au, raw, ...)");
    if (toStdout && !o.force && isatty(STDOUT_FILENO))
        fail(Exit::usage, "standard output: is a terminal, which audio is not written to; redirect it (> out.wav, "
                          "| a player) or give --force");
    if (!toStdout)
        refuseFolder(o.output);
    const std::string type = outputType(o.output, o.format);
    formatForType(type, shownName(o.output, true));
    if (o.input != "-" && !toStdout)
        refuseSameFile(o.input, o.output);

    SF_INFO inInfo;
    InputFile in = openRenderInput(o, inInfo);
    const std::string inName = shownName(o.input, false);
    const int channels = inInfo.channels;

    Module module(o.plugin);
    std::vector<std::unique_ptr<Instance>> instances;
    instances.push_back(std::make_unique<Instance>(module));
    const Instance& first = *instances.front();
    const int inputs = first.inputs(), outputs = first.outputs();
    const Routing routing = routingFor(channels, inputs, outputs, o);
    const int outChannels = routing.outChannels;
    while (instances.size() < routing.in.size())
        instances.push_back(std::make_unique<Instance>(module));

    RenderSummary s;
    s.rate = inInfo.samplerate;
    s.inChannels = channels;
    s.outChannels = outChannels;
    s.routing = routing.note;
    s.effectName = instances.front()->text(effGetEffectName);
    s.vendor = instances.front()->text(effGetVendorString);

    SF_INFO outInfo{};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = outChannels;
    outInfo.format = outputFormat(shownName(o.output, true), type, inInfo.format, o.subtype, inInfo.samplerate,
                                  outChannels, o.mp3);
    s.output = shownName(o.output, true);
    // The frames the input says it holds, 0 where it does not say.
    const long long total = inInfo.frames > 0 && inInfo.frames < SF_COUNT_MAX ? inInfo.frames : 0;
    const size_t block = static_cast<size_t>(o.block);
    const size_t chunkFrames = std::max<size_t>(1, kChunkFrames / block) * block;
    InputReader input(in.get(), inInfo, inName);
    if (o.dryRun) {
        const std::string folder = folderOf(o.output);
        if (!toStdout && access(folder.c_str(), W_OK | X_OK) != 0)
            fail(Exit::output, "%s: the folder %s cannot be written (%s)", o.output.c_str(), folder.c_str(),
                 std::strerror(errno));
        for (auto& inst : instances)
            inst->start(static_cast<float>(inInfo.samplerate), o.block);
        for (auto& inst : instances)
            inst->stop();
        // The input read through as the render reads it.
        std::vector<float> buf(chunkFrames * static_cast<size_t>(channels));
        while (input.read(buf.data(), chunkFrames) > 0) {
        }
        refuseShortInput(inName, total, input.frames());
        tagsFor(outInfo.format, in.tags, s.tagChanges);
        s.dryRun = true;
        s.frames = input.frames();
        s.peakIn = input.peak();
        s.wallSeconds = seconds(started);
        return s;
    }
    AtomicOutput out(o.output, outInfo, o.dither, in.tags, o.mp3);
    s.tagChanges = out.tagChanges();

    for (auto& inst : instances)
        inst->start(static_cast<float>(inInfo.samplerate), o.block);

    // Reading, processing and writing overlap on three threads, passing
    // chunks of many blocks, one run of frames per channel: the reader
    // deinterleaves and checks the input, this thread runs the effect block
    // by block, the writer checks, interleaves and encodes its output.
    const size_t inChannels = static_cast<size_t>(channels), outStride = static_cast<size_t>(outChannels);
    Queue<Chunk> freeIn, filled, freeOut, processed;
    for (int i = 0; i < kChunks; ++i) {
        freeIn.push(Chunk{std::vector<float>(chunkFrames * inChannels), 0, 0});
        freeOut.push(Chunk{std::vector<float>(chunkFrames * outStride), 0, 0});
    }
    std::atomic<bool> stop{false};
    std::exception_ptr readError, writeError;
    double peakOut = 0;
    std::thread reader([&] {
        try {
            std::vector<float> inter(chunkFrames * inChannels);
            while (!stop) {
                std::optional<Chunk> c = freeIn.pop();
                if (!c)
                    break;
                const long long at = input.frames();
                const size_t n = input.read(inter.data(), chunkFrames);
                if (n == 0)
                    break;
                for (size_t ch = 0; ch < inChannels; ++ch) {
                    float* run = c->samples.data() + ch * chunkFrames;
                    for (size_t i = 0; i < n; ++i)
                        run[i] = inter[i * inChannels + ch];
                }
                c->frames = n;
                c->first = at;
                filled.push(std::move(*c));
            }
        } catch (...) {
            readError = std::current_exception();
        }
        filled.close();
    });
    std::thread writer([&] {
        try {
            std::vector<float> inter(chunkFrames * outStride);
            while (std::optional<Chunk> c = processed.pop()) {
                if (!stop) {
                    const size_t n = c->frames;
                    for (size_t ch = 0; ch < outStride; ++ch) {
                        const float* run = c->samples.data() + ch * chunkFrames;
                        for (size_t i = 0; i < n; ++i)
                            inter[i * outStride + ch] = run[i];
                    }
                    const float peak = peakOf(inter.data(), n * outStride);
                    if (!std::isfinite(peak)) {
                        const size_t k = firstNonFinite(inter.data(), n * outStride);
                        fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %lld",
                             o.plugin.c_str(), static_cast<double>(inter[k]),
                             c->first + static_cast<long long>(k / outStride));
                    }
                    peakOut = std::max(peakOut, static_cast<double>(peak));
                    out.write(inter.data(), static_cast<sf_count_t>(n));
                }
                freeOut.push(std::move(*c));
            }
        } catch (...) {
            writeError = std::current_exception();
            stop = true;
            freeOut.close();
        }
    });
    // Whatever ends the loop, the threads are stopped and joined before the
    // queues they use go away.
    struct Join {
        std::atomic<bool>& stop;
        Queue<Chunk>& freeIn;
        Queue<Chunk>& processed;
        std::thread& reader;
        std::thread& writer;
        ~Join()
        {
            stop = true;
            freeIn.close();
            processed.close();
            if (reader.joinable())
                reader.join();
            if (writer.joinable())
                writer.join();
        }
    } join{stop, freeIn, processed, reader, writer};

    const size_t insPer = static_cast<size_t>(routing.in[0].size());
    const size_t outsPer = static_cast<size_t>(routing.out[0].size());
    std::vector<float*> inPtrs(insPer * instances.size());
    std::vector<float*> outPtrs(outsPer * instances.size());
    // Silence for inputs no channel feeds; a place for outputs left out.
    std::vector<float> silence(block, 0.0f), discarded(block * outsPer * instances.size());
    auto lastReport = Clock::now() - std::chrono::seconds(1);  // the first chunk is shown at once
    while (std::optional<Chunk> c = filled.pop()) {
        std::optional<Chunk> d = freeOut.pop();
        if (!d)
            break;  // the writer failed
        const size_t frames = c->frames;
        for (size_t pos = 0; pos < frames; pos += block) {
            const size_t n = std::min(block, frames - pos);
            // Each input and output run of the block, in the chunks' runs;
            // a mono file feeds every input from its one run.
            // (Cleared each block: an effect may write into its inputs.)
            std::fill(silence.begin(), silence.end(), 0.0f);
            for (size_t k = 0; k < instances.size(); ++k) {
                for (size_t i = 0; i < insPer; ++i) {
                    const int ch = routing.in[k][i];
                    inPtrs[k * insPer + i] =
                        ch < 0 ? silence.data() : c->samples.data() + static_cast<size_t>(ch) * chunkFrames + pos;
                }
                for (size_t i = 0; i < outsPer; ++i) {
                    const int ch = routing.out[k][i];
                    outPtrs[k * outsPer + i] = ch < 0 ? discarded.data() + (k * outsPer + i) * block
                                                      : d->samples.data() + static_cast<size_t>(ch) * chunkFrames + pos;
                }
                instances[k]->process(&inPtrs[k * insPer], &outPtrs[k * outsPer], static_cast<int32_t>(n));
            }
        }
        d->frames = frames;
        d->first = c->first;
        processed.push(std::move(*d));
        freeIn.push(std::move(*c));
        s.frames += static_cast<long long>(frames);

        if (progress && seconds(lastReport) >= 0.1) {
            lastReport = Clock::now();
            progress(s.frames, total, s.rate, seconds(started));
        }
    }
    // Let the writer finish what it was given, then report the first
    // failure of any thread.
    processed.close();
    writer.join();
    if (writeError)
        std::rethrow_exception(writeError);
    stop = true;
    freeIn.close();
    reader.join();
    if (readError)
        std::rethrow_exception(readError);
    s.peakIn = input.peak();
    s.peakOut = peakOut;
    refuseShortInput(inName, total, s.frames);
    for (auto& inst : instances)
        inst->stop();
    out.commit();
    s.wallSeconds = seconds(started);
    return s;
}

std::string describe(const RenderSummary& s)
{
    const double duration = s.rate > 0 ? static_cast<double>(s.frames) / s.rate : 0.0;
    if (s.dryRun) {
        std::vector<char> buf(512 + s.effectName.size() + s.vendor.size() + s.output.size() + s.routing.size());
        std::snprintf(buf.data(), buf.size(),
                      "would render %.2f s at %d Hz, %d channel%s in, %d out, through \"%s\" by \"%s\"%s into %s",
                      duration, s.rate, s.inChannels, s.inChannels == 1 ? "" : "s", s.outChannels,
                      s.effectName.c_str(), s.vendor.c_str(),
                      s.routing.c_str(), s.output.c_str());
        return escaped(buf.data() + (s.tagChanges.empty() ? "" : "; " + s.tagChanges));
    }
    // Room for the effect's texts, which may be long.
    std::vector<char> buf(512 + s.effectName.size() + s.vendor.size() + s.routing.size());
    std::snprintf(buf.data(), buf.size(),
                  "rendered %.2f s at %d Hz, %d channel%s in, %d out, through \"%s\" by \"%s\"%s in %.2f s "
                  "(%.0fx real time); peak in %s, out %s",
                  duration, s.rate, s.inChannels, s.inChannels == 1 ? "" : "s", s.outChannels,
                  s.effectName.c_str(), s.vendor.c_str(),
                  s.routing.c_str(), s.wallSeconds, s.wallSeconds > 0 ? duration / s.wallSeconds : 0.0,
                  dbfs(s.peakIn).c_str(), dbfs(s.peakOut).c_str());
    return escaped(buf.data() + (s.tagChanges.empty() ? "" : "; " + s.tagChanges));
}

}  // namespace morvek::host
