// What an effect does, measured through its audio callback: steady-state
// gain against frequency at several levels, output level against input
// level, and the spectrum of a sine.
#pragma once

#include <string>
#include <vector>

#include "loader.h"

namespace morvek::host {

struct Harmonics {
    double toneHz = 0;                    // the sine measured: on a bin, nearest the one asked for
    std::vector<double> frequency, dbfs;  // the spectrum, bin by bin
    double fundamentalDbfs = 0;
    std::vector<double> harmonicDbc;      // harmonics 2..10 below the fundamental (index 0 is H2)
    double thdPercent = 0;
    double thdnPercent = 0;               // everything but the fundamental (and DC), against it
};

// Every measurement runs on a fresh instance, lets the effect settle (its
// envelope included), then measures; a stereo effect gets the same signal on
// both inputs, and output channel 0 is measured.
class Analyzer {
public:
    Analyzer(const std::string& plugin, int rate);

    const std::string& effectName() const { return name_; }
    const std::string& vendor() const { return vendor_; }
    int rate() const { return rate_; }

    // Steady-state gain of the fundamental for a sine at the given level.
    double gainDb(double frequency, double levelDbfs);
    // The output's peak for a sine at the given level.
    double outputPeakDbfs(double frequency, double levelDbfs);
    // The output spectrum of a sine (4-term Blackman-Harris window). The
    // sine is moved to the nearest frequency that completes a whole number
    // of cycles in the analysis window (coherent sampling), so that it and
    // its harmonics fall on bins and their levels are exact.
    Harmonics harmonics(double frequency, double levelDbfs);

private:
    // Output channel 0 after settling, for `frames` frames of a sine.
    std::vector<double> measure(double frequency, double levelDbfs, size_t frames);

    Module module_;
    int rate_;
    std::string name_, vendor_;
};

// What a measured response does, found from it: its peaks and dips (a
// local maximum or minimum standing out 0.5 dB or more from the curve on
// either side before it turns back), and its shoulders (a peak merged
// into a neighbour's slope: a maximum of the curve's bending, where no
// peak is near). Frequencies are refined between the measured points.
struct Feature {
    enum Kind { peak, shoulder, dip } kind;
    double frequency, gainDb;
};
std::vector<Feature> responseFeatures(const std::vector<double>& frequency, const std::vector<double>& gainDb);

// The plots the analysis writes into its folder, each as NAME.svg and
// NAME.csv, and its summary.
inline constexpr char kResponsePlot[] = "response";
inline constexpr char kLevelsPlot[] = "levels";
inline constexpr char kHarmonicsPlot[] = "harmonics";
inline constexpr const char* kAnalysisPlots[] = {kResponsePlot, kLevelsPlot, kHarmonicsPlot};
inline constexpr char kAnalysisSummary[] = "summary.txt";

// Every file's name ("response.csv", ...).
std::vector<std::string> analysisFileNames();

// The files in `folder`, as the program names them once they are written:
// "DIR/{response,levels,harmonics}.{svg,csv}, DIR/summary.txt".
std::string analysisFiles(const std::string& folder);

// Runs every measurement, then writes the plots and the summary into
// `folder`, all appearing together (a new folder whole, or every file of an
// existing one at once); a failure or a signal leaves no folder, or the one
// there as it was. Returns the summary's text.
std::string analyze(const std::string& plugin, int rate, const std::string& folder);

}  // namespace morvek::host
