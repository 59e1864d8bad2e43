#include "routing.h"

#include "failure.h"

namespace morvek::host {

namespace {

// 0, 1, ..., n - 1.
std::vector<int> upTo(int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; ++k)
        v.push_back(k);
    return v;
}

}  // namespace

Routing routingFor(int channels, int inputs, int outputs, const std::string& input, const std::string& plugin)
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
             input.c_str(), channels, plugin.c_str(), inputs, inputs == 1 ? "" : "s", outputs,
             outputs == 1 ? "" : "s", inputs);
    }
    return r;
}

}  // namespace morvek::host
