// Rendering an audio file through a VST 2.x effect.
#pragma once

#include <functional>
#include <string>

#include "audio_input.h"
#include "audiofile.h"

namespace morvek::host {

struct RenderOptions {
    std::string plugin;  // the module's path
    std::string input;
    std::string output;
    int block = 512;     // frames per call of the audio callback
    int subtype = 0;     // libsndfile encoding for the output; 0: the input's own
    std::string format;  // the output's file type (wav, flac, ...); empty: from its extension
    Dither dither = Dither::none;  // for integer encodings
    bool dryRun = false; // check the input, the output and the module; write nothing
    bool force = false;  // write audio to standard output also when it is a terminal
    // A raw input (headerless samples): its encoding, channels and rate.
    int rawSubtype = 0, rawChannels = 0, rawRate = 0;
    Mp3Rate mp3;  // for MP3 output
};

struct RenderSummary {
    long long frames = 0;
    int rate = 0;
    int inChannels = 0;
    int outChannels = 0;
    std::string effectName, vendor;
    double wallSeconds = 0;
    double peakIn = 0, peakOut = 0;  // linear
    bool dryRun = false;
    std::string output;
    std::string routing;  // how the channels met the effect, said in the summary; empty when straight
    std::string tagChanges;  // what the output's type made of the tags (tagsFor); empty when nothing
};

// Called now and then while rendering, with the frames done, the frames in
// all (0 when unknown), the input's rate and the seconds since the start.
using Progress = std::function<void(long long done, long long total, int rate, double seconds)>;

// Opens options.input (its encoding, channels and rate given by the raw
// options for a raw input), as render() does; throws Failure.
InputFile openRenderInput(const RenderOptions& options, SF_INFO& info);

// Reads options.input, runs it through the module at the file's own rate and
// writes options.output in the format options.format or its extension
// names, with the input's tags. Either the whole output is written or
// nothing is (an existing output stays untouched). A dry run reads the
// input through with the checks a render makes of it, checks the output's
// type and folder, loads the module, opens its instances and sets their
// rate, and writes nothing. Standard output that is a terminal is refused
// unless options.force. Throws Failure with the class and reason.
RenderSummary render(const RenderOptions& options, const Progress& progress = nullptr);

// The summary line: duration, rate and channels, the effect, wall time and
// real-time factor, peaks in and out.
std::string describe(const RenderSummary& s);

// A linear peak in dBFS, to the tenth, as the summaries say it ("-inf dBFS"
// for silence).
std::string dbfs(double peak);

}  // namespace morvek::host
