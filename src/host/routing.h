// How a file's channels are routed into an effect's inputs and out of its
// outputs, as a DAW routes a track through a plug-in.
#pragma once

#include <string>
#include <vector>

namespace morvek::host {

// How a file's channels meet the effect, as a DAW routes a track into a
// plug-in: for each instance, the file channel each of its inputs reads (-1:
// silence), and the output channel each of its outputs writes (-1: left
// out); and what to say of it in the summary.
struct Routing {
    std::vector<std::vector<int>> in, out;
    int outChannels = 0;
    std::string note;
};

// The routing of a file of `channels` channels through an effect of
// `inputs` inputs and `outputs` outputs: straight when they match; a mono
// effect once per channel; a file of fewer channels into the first inputs
// (a mono one into the first two), the rest silent. A file of more
// channels than a multi-input effect takes throws Failure(Exit::input),
// naming the input (as shown) and the plugin.
Routing routingFor(int channels, int inputs, int outputs, const std::string& input, const std::string& plugin);

}  // namespace morvek::host
