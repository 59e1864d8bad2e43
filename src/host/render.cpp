#include "render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "audiofile.h"
#include "failure.h"
#include "loader.h"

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

// How a file's channels meet the effect's inputs.
enum class Routing {
    straight,    // one instance, channel count equals the inputs
    monoToBoth,  // one instance, the single channel feeds every input (mono into stereo)
    perChannel,  // one single-input, single-output instance per channel
};

Routing routingFor(int channels, int inputs, int outputs, const RenderOptions& o)
{
    if (channels == inputs)
        return Routing::straight;
    if (channels == 1 && inputs == 2)
        return Routing::monoToBoth;
    if (inputs == 1 && outputs == 1)
        return Routing::perChannel;
    fail(Exit::input, "%s: has %d channel%s, which %s does not fit: it takes %d input%s and gives %d output%s",
         o.input.c_str(), channels, channels == 1 ? "" : "s", o.plugin.c_str(), inputs,
         inputs == 1 ? "" : "s", outputs, outputs == 1 ? "" : "s");
}

}  // namespace

RenderSummary render(const RenderOptions& o, const Progress& progress)
{
    const auto started = Clock::now();
    refuseFolder(o.output);
    formatForPath(o.output);
    refuseSameFile(o.input, o.output);

    SF_INFO inInfo;
    SndFile in = openInput(o.input, inInfo);
    const int channels = inInfo.channels;

    Module module(o.plugin);
    std::vector<std::unique_ptr<Instance>> instances;
    instances.push_back(std::make_unique<Instance>(module));
    const Instance& first = *instances.front();
    const int inputs = first.inputs(), outputs = first.outputs();
    const Routing routing = routingFor(channels, inputs, outputs, o);
    const int outChannels = routing == Routing::perChannel ? channels : outputs;
    if (routing == Routing::perChannel)
        while (static_cast<int>(instances.size()) < channels)
            instances.push_back(std::make_unique<Instance>(module));

    RenderSummary s;
    s.rate = inInfo.samplerate;
    s.inChannels = channels;
    s.outChannels = outChannels;
    s.instances = static_cast<int>(instances.size());
    s.effectName = instances.front()->text(effGetEffectName);
    s.vendor = instances.front()->text(effGetVendorString);

    SF_INFO outInfo{};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = outChannels;
    outInfo.format = outputFormat(o.output, inInfo.format, o.subtype, inInfo.samplerate, outChannels);
    AtomicOutput out(o.output, outInfo, o.dither);

    for (auto& inst : instances)
        inst->start(static_cast<float>(inInfo.samplerate), o.block);

    const size_t block = static_cast<size_t>(o.block);
    const int insPer = routing == Routing::perChannel ? 1 : inputs;
    const int outsPer = routing == Routing::perChannel ? 1 : outputs;
    const size_t nIn = static_cast<size_t>(insPer) * instances.size();
    const size_t nOut = static_cast<size_t>(outsPer) * instances.size();
    std::vector<float> inter(block * static_cast<size_t>(channels));
    std::vector<float> outInter(block * static_cast<size_t>(outChannels));
    std::vector<std::vector<float>> inBufs(nIn, std::vector<float>(block));
    std::vector<std::vector<float>> outBufs(nOut, std::vector<float>(block));
    std::vector<float*> inPtrs(nIn), outPtrs(nOut);
    for (size_t i = 0; i < nIn; ++i)
        inPtrs[i] = inBufs[i].data();
    for (size_t i = 0; i < nOut; ++i)
        outPtrs[i] = outBufs[i].data();

    const long long total = inInfo.frames > 0 && inInfo.frames < SF_COUNT_MAX ? inInfo.frames : 0;
    auto lastReport = Clock::now();
    // The MP3 decoder prints notes of its own while it reads.
    const bool chatty = (inInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    for (;;) {
        sf_count_t got;
        if (chatty) {
            QuietStderr quiet;
            got = sf_readf_float(in.get(), inter.data(), static_cast<sf_count_t>(block));
        } else {
            got = sf_readf_float(in.get(), inter.data(), static_cast<sf_count_t>(block));
        }
        if (got < 0 || (got == 0 && sf_error(in.get()) != SF_ERR_NO_ERROR))
            fail(Exit::input, "%s: read failed (%s)", o.input.c_str(), sf_strerror(in.get()));
        if (got == 0)
            break;
        const size_t n = static_cast<size_t>(got);

        // Deinterleave into the instances' input runs.
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) {
                const float v = inter[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                if (!std::isfinite(v))
                    fail(Exit::input, "%s: non-finite sample (%g) at frame %lld", o.input.c_str(),
                         static_cast<double>(v), s.frames + static_cast<long long>(i));
                s.peakIn = std::max(s.peakIn, static_cast<double>(std::fabs(v)));
                if (routing == Routing::monoToBoth)
                    for (int k = 0; k < inputs; ++k)
                        inBufs[static_cast<size_t>(k)][i] = v;
                else
                    inBufs[static_cast<size_t>(c)][i] = v;
            }

        for (size_t k = 0; k < instances.size(); ++k)
            instances[k]->process(&inPtrs[k * static_cast<size_t>(insPer)],
                                  &outPtrs[k * static_cast<size_t>(outsPer)], static_cast<int32_t>(n));

        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < outChannels; ++c) {
                const float v = outBufs[static_cast<size_t>(c)][i];
                if (!std::isfinite(v))
                    fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %lld",
                         o.plugin.c_str(), static_cast<double>(v), s.frames + static_cast<long long>(i));
                s.peakOut = std::max(s.peakOut, static_cast<double>(std::fabs(v)));
                outInter[i * static_cast<size_t>(outChannels) + static_cast<size_t>(c)] = v;
            }
        out.write(outInter.data(), got);
        s.frames += got;

        if (progress && seconds(lastReport) >= 0.1) {
            lastReport = Clock::now();
            progress(s.frames, total, s.rate, seconds(started));
        }
    }
    // A header that promises more than the file holds: the input is damaged
    // or cut short, and a shorter render would pass for a complete one.
    if (total > 0 && s.frames < total)
        fail(Exit::input, "%s: truncated: the header says %lld frames, the file holds %lld", o.input.c_str(),
             total, s.frames);
    for (auto& inst : instances)
        inst->stop();
    out.commit();
    s.wallSeconds = seconds(started);
    return s;
}

std::string describe(const RenderSummary& s)
{
    const double duration = s.rate > 0 ? static_cast<double>(s.frames) / s.rate : 0.0;
    // Room for the effect's texts, which may be long.
    std::vector<char> buf(512 + s.effectName.size() + s.vendor.size());
    std::snprintf(buf.data(), buf.size(),
                  "rendered %.2f s at %d Hz, %d channel%s in, %d out, through \"%s\" by \"%s\"%s in %.2f s "
                  "(%.0fx real time); peak in %s, out %s",
                  duration, s.rate, s.inChannels, s.inChannels == 1 ? "" : "s", s.outChannels,
                  s.effectName.c_str(), s.vendor.c_str(),
                  s.instances > 1 ? (" (" + std::to_string(s.instances) + " instances)").c_str() : "",
                  s.wallSeconds, s.wallSeconds > 0 ? duration / s.wallSeconds : 0.0,
                  dbfs(s.peakIn).c_str(), dbfs(s.peakOut).c_str());
    return escaped(buf.data());
}

}  // namespace morvek::host
