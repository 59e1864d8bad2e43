/*
 * Runs an audio file through a plug-in's instances, or only makes the checks for that. render()
 * checks the output, opens the input, and loads the module, whose input and output counts decide
 * the routing. A dry run then reads the input to its end; a real one takes pairs of chunks from
 * the pipeline, has Effect::process fill the second from the first, and hands both back. The
 * output is committed last, after the checks that can still refuse the input. describe() turns the
 * resulting summary into a line of text.
 */
#include "render.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "failure.h"
#include "file_names.h"
#include "file_types.h"
#include "loader.h"
#include "messages.h"
#include "pipeline.h"
#include "platform.h"
#include "routing.h"

namespace morvek::host {

std::string dbfs(double peak)
{
    // Taken first because the logarithm of 0 is minus infinity. Above it, 1.0 gives "0.0 dBFS" and
    // 0.5 gives "-6.0 dBFS".
    if (peak <= 0)
        return "-inf dBFS";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f dBFS", 20.0 * std::log10(peak));
    return buf;
}

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time does not disturb it.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The output, checked before anything is read: standard output needs a
// type and is no terminal (unless forced), a file is no folder, of a type
// that can be written, and not the input itself.
void checkOutput(const RenderOptions& o, const std::string& type)
{
    const bool toStdout = o.output == "-";
    if (toStdout && o.format.empty())
        fail(Exit::usage, "standard output: has no extension to name its type; give --format (wav, flac, au, raw, ...)");
    if (toStdout && !o.force && isTerminal(STDOUT_FILENO))
        fail(Exit::usage, "standard output: is a terminal, which audio is not written to; redirect it (> out.wav, "
                          "| a player) or give --force");
    if (!toStdout)
        refuseFolder(o.output);
    // Called for its check alone: the result is dropped, and render() works out the full format
    // once the input's rate and encoding are known.
    formatForType(type, shownName(o.output, true));
    if (o.input != "-" && !toStdout)
        refuseSameFile(o.input, o.output);
}

// The module and as many instances of it as the routing of the file's
// channels needs.
class Effect {
public:
    // The first instance is opened before the routing exists, because its input and output counts
    // decide it. More follow until there is one per row of routing_.in: a stereo file through an
    // effect of one input and one output has rows {0} and {1}, so a second is opened.
    Effect(const std::string& plugin, int channels, const std::string& inputName) : module_(plugin)
    {
        instances_.push_back(std::make_unique<Instance>(module_));
        const Instance& first = *instances_.front();
        routing_ = routingFor(channels, first.inputs(), first.outputs(), inputName, plugin);
        while (instances_.size() < routing_.in.size())
            instances_.push_back(std::make_unique<Instance>(module_));
    }

    const Routing& routing() const { return routing_; }
    Instance& front() { return *instances_.front(); }

    void start(int rate, int block)
    {
        for (auto& inst : instances_)
            inst->start(static_cast<float>(rate), block);
    }

    void stop()
    {
        for (auto& inst : instances_)
            inst->stop();
    }

    // One chunk through every instance, block by block: each input and
    // output run of a block in the chunks' runs, as the routing has them; a
    // mono file feeds every input from its one run.
    void process(Chunk& in, Chunk& out, size_t chunkFrames, size_t block)
    {
        // The rows of a routing are all of one length, so the first stands for every instance.
        const size_t insPer = routing_.in[0].size(), outsPer = routing_.out[0].size();
        // These buffers are members so that later chunks reuse their room instead of allocating
        // again.
        inPtrs_.resize(insPer * instances_.size());
        outPtrs_.resize(outsPer * instances_.size());
        // Silence for inputs no channel feeds; a place for outputs left out.
        silence_.resize(block);
        // Each output of each instance has a block of its own here, so outputs left out do not
        // write over one another.
        discarded_.resize(block * outsPer * instances_.size());
        for (size_t pos = 0; pos < in.frames; pos += block) {
            // The last block may be short: 1000 frames in blocks of 512 go as 512 and 488.
            const size_t n = std::min(block, in.frames - pos);
            // (Cleared each block: an effect may write into its inputs.)
            std::fill(silence_.begin(), silence_.end(), 0.0f);
            for (size_t k = 0; k < instances_.size(); ++k) {
                for (size_t i = 0; i < insPer; ++i) {
                    const int ch = routing_.in[k][i];
                    // Channel runs lie chunkFrames apart even when the chunk is not full. With
                    // chunkFrames 4096, channel 1 at pos 512 starts at sample 4608. The effect
                    // works directly on the chunk's memory, with no copy between.
                    inPtrs_[k * insPer + i] =
                        ch < 0 ? silence_.data() : in.samples.data() + static_cast<size_t>(ch) * chunkFrames + pos;
                }
                for (size_t i = 0; i < outsPer; ++i) {
                    const int ch = routing_.out[k][i];
                    outPtrs_[k * outsPer + i] = ch < 0 ? discarded_.data() + (k * outsPer + i) * block
                                                       : out.samples.data() + static_cast<size_t>(ch) * chunkFrames + pos;
                }
                instances_[k]->process(&inPtrs_[k * insPer], &outPtrs_[k * outsPer], static_cast<int32_t>(n));
            }
        }
    }

private:
    // Declared before the instances, so it is destroyed after them: members go in reverse order,
    // and an instance must not outlive the module it came from.
    Module module_;
    std::vector<std::unique_ptr<Instance>> instances_;
    Routing routing_;
    std::vector<float*> inPtrs_, outPtrs_;
    std::vector<float> silence_, discarded_;
};

}  // namespace

InputFile openRenderInput(const RenderOptions& o, SF_INFO& info)
{
    // libsndfile finds out the type by itself only when the format is 0 on opening. Raw samples
    // have no header, so their encoding, channels and rate must be set beforehand.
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
    // Taken before the checks and the loading of the module, so wallSeconds includes them.
    const auto started = Clock::now();
    const bool toStdout = o.output == "-";
    const std::string type = outputType(o.output, o.format);
    checkOutput(o, type);

    SF_INFO inInfo;
    InputFile in = openRenderInput(o, inInfo);
    const std::string inName = shownName(o.input, false);
    const int channels = inInfo.channels;
    Effect effect(o.plugin, channels, inName);
    const int outChannels = effect.routing().outChannels;

    RenderSummary s;
    s.rate = inInfo.samplerate;
    s.inChannels = channels;
    s.outChannels = outChannels;
    s.routing = effect.routing().note;
    s.effectName = effect.front().text(effGetEffectName);
    s.vendor = effect.front().text(effGetVendorString);

    SF_INFO outInfo{};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = outChannels;
    outInfo.format = outputFormat(shownName(o.output, true), type, inInfo.format, o.subtype, inInfo.samplerate,
                                  outChannels, o.mp3);
    s.output = shownName(o.output, true);
    // The frames the input says it holds, 0 where it does not say.
    const long long total = inInfo.frames > 0 && inInfo.frames < SF_COUNT_MAX ? inInfo.frames : 0;
    const size_t block = static_cast<size_t>(o.block);
    const size_t chunkFrames = chunkFramesFor(block, total);
    InputReader input(in.get(), inInfo, inName);
    if (o.dryRun) {
        const std::string folder = folderOf(o.output);
        // A dry run creates no file, so the folder's permissions are asked instead: making an
        // entry in a folder needs both write and search permission.
        if (!toStdout && access(folder.c_str(), W_OK | X_OK) != 0)
            fail(Exit::output, "%s: the folder %s cannot be written (%s)", o.output.c_str(), folder.c_str(),
                 std::strerror(errno));
        // Started with the rate and block size a render would use, but given no audio.
        effect.start(inInfo.samplerate, o.block);
        effect.stop();
        // The input read through as the render reads it.
        std::optional<DecoderNotesSilenced> quiet;
        if (input.mpeg())
            quiet.emplace();
        SampleBuffer<float> runs(chunkFrames * static_cast<size_t>(channels));
        // The samples are overwritten by each read. The loop is there for the frame count and the
        // peak the reader gathers, which are used below.
        while (input.read(runs.data(), chunkFrames, chunkFrames) > 0) {
        }
        quiet.reset();
        refuseShortInput(inName, total, input.frames());
        tagsFor(outInfo.format, in.tags, s.tagChanges);
        s.dryRun = true;
        s.frames = input.frames();
        s.peakIn = input.peak();
        s.wallSeconds = seconds(started);
        return s;
    }
    // Opened only after the checks above have passed. Leaving this function before commit() leaves
    // an existing output as it was.
    AtomicOutput out(o.output, outInfo, o.dither, in.tags, o.mp3);
    s.tagChanges = out.tagChanges();
    effect.start(inInfo.samplerate, o.block);

    // The loop: each chunk the reader filled through the effect, into a
    // chunk for the writer. An MP3's decoder is silenced before the reader
    // starts, until it is joined.
    std::optional<DecoderNotesSilenced> quiet;
    // Being declared before the pipeline, quiet is destroyed after it if an exception leaves the
    // loop.
    if (input.mpeg())
        quiet.emplace();
    Pipeline pipeline(input, out, chunkFrames, static_cast<size_t>(channels), static_cast<size_t>(outChannels),
                      o.plugin, total);
    auto lastReport = Clock::now() - std::chrono::seconds(1);  // the first chunk is shown at once
    while (std::optional<std::pair<Chunk, Chunk>> work = pipeline.next()) {
        effect.process(work->first, work->second, chunkFrames, block);
        // Counted before done(), since the chunk is moved away there.
        s.frames += static_cast<long long>(work->first.frames);
        pipeline.done(std::move(work->first), std::move(work->second));
        // Limits the reports to about ten a second, however small the chunks. A null progress is
        // skipped.
        if (progress && seconds(lastReport) >= 0.1) {
            lastReport = Clock::now();
            progress(s.frames, total, s.rate, seconds(started));
        }
    }
    // The order matters here: finish() ends the reader's work, and only then is the decoder's
    // silencing lifted and the input's peak read.
    s.peakOut = pipeline.finish();
    quiet.reset();
    s.peakIn = input.peak();
    // Checked before commit(), so an input that ends too early does not replace the output.
    refuseShortInput(inName, total, s.frames);
    effect.stop();
    out.commit();
    s.wallSeconds = seconds(started);
    return s;
}

std::string describe(const RenderSummary& s)
{
    // 96000 frames at 48000 Hz are 2.00 s; a rate of 0 gives 0 instead of a division by zero.
    const double duration = s.rate > 0 ? static_cast<double>(s.frames) / s.rate : 0.0;
    if (s.dryRun) {
        // 512 bytes for the fixed words and numbers, plus the length of each text put in. A text
        // added to the format must be added to this sum too, or snprintf cuts the line short.
        std::vector<char> buf(512 + s.effectName.size() + s.vendor.size() + s.output.size() + s.routing.size());
        std::snprintf(buf.data(), buf.size(),
                      "would render %.2f s at %d Hz, %d channel%s in, %d out, through \"%s\" by \"%s\"%s into %s",
                      duration, s.rate, s.inChannels, s.inChannels == 1 ? "" : "s", s.outChannels,
                      s.effectName.c_str(), s.vendor.c_str(),
                      s.routing.c_str(), s.output.c_str());
        // The tag changes are joined on after formatting, so the buffer need not have room for
        // them.
        return escaped(buf.data() + (s.tagChanges.empty() ? "" : "; " + s.tagChanges));
    }
    // Room for the effect's texts, which may be long.
    std::vector<char> buf(512 + s.effectName.size() + s.vendor.size() + s.routing.size());
    // The factor is audio time over wall time: 60 s rendered in 1.5 s is 40x. It is given as 0
    // when no time was measured.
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
