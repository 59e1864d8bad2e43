#include "analyze.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include "failure.h"
#include "file_names.h"
#include "platform.h"
#include "staged_folder.h"
#include "svg.h"

namespace morvek::host {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kSettle = 12000;  // frames: twelve time constants of the envelope's 0.001 step
constexpr int32_t kBlock = 512;
constexpr size_t kFftSize = 16384;
constexpr long kLobe = 4;  // bins on each side of a tone that its window's main lobe covers
// The input levels the response and the gain at 1 kHz are measured at, each
// with its curve's colour.
const struct Level {
    double dbfs;
    const char* colour;
} kLevels[] = {{-40, "#1f77b4"}, {-20, "#2ca02c"}, {-10, "#ff7f0e"}, {-3, "#d62728"}};
constexpr size_t kLevelCount = std::size(kLevels);

double dbToLinear(double db)
{
    return std::pow(10.0, db / 20.0);
}

double linearToDb(double v)
{
    return v > 0 ? 20.0 * std::log10(v) : -300.0;
}

// Amplitude of the component at `frequency` in y: a least-squares fit of a
// sine, a cosine and a constant.
double amplitudeAt(const std::vector<double>& y, double frequency, double rate)
{
    double m[3][4] = {};
    for (size_t i = 0; i < y.size(); ++i) {
        const double ph = 2 * kPi * frequency * static_cast<double>(i) / rate;
        const double b[3] = {std::sin(ph), std::cos(ph), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * y[i];
        }
    }
    for (int col = 0; col < 3; ++col)  // Gaussian elimination; the matrix is well conditioned
        for (int r = col + 1; r < 3; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c)
                m[r][c] -= f * m[col][c];
        }
    double x[3];
    for (int r = 2; r >= 0; --r) {
        double v = m[r][3];
        for (int c = r + 1; c < 3; ++c)
            v -= m[r][c] * x[c];
        x[r] = v / m[r][r];
    }
    return std::hypot(x[0], x[1]);
}


// A plot's table and drawing, NAME.csv and NAME.svg, into the folder.
void addPlot(StagedFolder& folder, const std::string& name, std::string csv, std::string svg)
{
    folder.add(name + ".csv", std::move(csv));
    folder.add(name + ".svg", std::move(svg));
}

std::string fmt(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A feature's frequency and gain, from a parabola through the measured
// point and its two neighbours on the log-frequency axis.
Feature refined(Feature::Kind kind, const std::vector<double>& f, const std::vector<double>& g, size_t i,
                const std::vector<double>& of)
{
    const double a = of[i - 1], b = of[i], c = of[i + 1];
    const double denom = a - 2 * b + c;
    const double shift = denom != 0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
    const double step = std::log10(f[i + 1] / f[i]);
    const double gain = kind == Feature::shoulder ? g[i] : b - 0.25 * (a - c) * shift;
    return {kind, f[i] * std::pow(10.0, shift * step), gain};
}

// How far the curve stands out at i, as a maximum (sign 1) or a minimum
// (sign -1): the smaller of the drops to the lowest (highest) point on
// each side before the curve passes it again.
double prominence(const std::vector<double>& g, size_t i, double sign)
{
    double left = 0, right = 0;
    for (size_t k = i; k-- > 0 && sign * (g[k] - g[i]) <= 0;)
        left = std::max(left, sign * (g[i] - g[k]));
    for (size_t k = i + 1; k < g.size() && sign * (g[k] - g[i]) <= 0; ++k)
        right = std::max(right, sign * (g[i] - g[k]));
    return std::min(left, right);
}

}  // namespace

std::vector<Feature> responseFeatures(const std::vector<double>& f, const std::vector<double>& g)
{
    constexpr double kProminence = 0.5;  // dB
    // The bending: how far the curve at a point stands above the line
    // between the points kSpan either side, twice over; a shoulder bends
    // by kBend dB or more. Over that span the small ripple a nonlinear
    // effect's measurement has cancels out.
    constexpr size_t kSpan = 4;
    constexpr double kBend = 0.2;
    std::vector<Feature> found;
    std::vector<double> bend(g.size(), 0.0);
    for (size_t i = kSpan; i + kSpan < g.size(); ++i)
        bend[i] = -(g[i + kSpan] - 2 * g[i] + g[i - kSpan]);
    for (size_t i = 1; i + 1 < g.size(); ++i) {
        if (g[i] > g[i - 1] && g[i] >= g[i + 1] && prominence(g, i, 1) >= kProminence)
            found.push_back(refined(Feature::peak, f, g, i, g));
        else if (g[i] < g[i - 1] && g[i] <= g[i + 1] && prominence(g, i, -1) >= kProminence)
            found.push_back(refined(Feature::dip, f, g, i, g));
    }
    // Shoulders: maxima of the bending on a rising or falling stretch, a
    // sixth of a decade or more from every peak.
    const size_t n = found.size();
    for (size_t i = kSpan; i + kSpan < g.size(); ++i) {
        if (!(bend[i] > kBend && bend[i] > bend[i - 1] && bend[i] >= bend[i + 1]))
            continue;
        bool nearPeak = false;
        for (size_t k = 0; k < n; ++k)
            nearPeak = nearPeak || std::fabs(std::log10(found[k].frequency / f[i])) < 1.0 / 6;
        if (!nearPeak)
            found.push_back(refined(Feature::shoulder, f, g, i, bend));
    }
    std::sort(found.begin(), found.end(), [](const Feature& a, const Feature& b) { return a.frequency < b.frequency; });
    return found;
}

Analyzer::Analyzer(const std::string& plugin, int rate) : module_(plugin), rate_(rate)
{
    Instance probe(module_);
    name_ = probe.text(effGetEffectName);
    vendor_ = probe.text(effGetVendorString);
}

std::vector<double> Analyzer::measure(double frequency, double levelDbfs, size_t frames)
{
    Instance inst(module_);
    inst.start(static_cast<float>(rate_), kBlock);
    const size_t ins = static_cast<size_t>(inst.inputs()), outs = static_cast<size_t>(inst.outputs());
    std::vector<std::vector<float>> in(ins, std::vector<float>(kBlock)), out(outs, std::vector<float>(kBlock));
    std::vector<float*> inPtr(ins), outPtr(outs);
    for (size_t c = 0; c < ins; ++c)
        inPtr[c] = in[c].data();
    for (size_t c = 0; c < outs; ++c)
        outPtr[c] = out[c].data();

    const double amp = dbToLinear(levelDbfs);
    const size_t total = kSettle + frames;
    std::vector<double> y;
    y.reserve(frames);
    for (size_t pos = 0; pos < total; pos += kBlock) {
        const size_t n = std::min<size_t>(kBlock, total - pos);
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(pos + i) / rate_;
            const float v = static_cast<float>(amp * std::sin(2 * kPi * frequency * t));
            for (size_t c = 0; c < ins; ++c)
                in[c][i] = v;
        }
        inst.process(inPtr.data(), outPtr.data(), static_cast<int32_t>(n));
        for (size_t c = 0; c < outs; ++c)
            for (size_t i = 0; i < n; ++i)
                if (!std::isfinite(out[c][i]))
                    fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %zu",
                         module_.path().c_str(), static_cast<double>(out[c][i]), pos + i);
        for (size_t i = 0; i < n; ++i)
            if (pos + i >= kSettle)
                y.push_back(out[0][i]);
    }
    inst.stop();
    return y;
}

double Analyzer::gainDb(double frequency, double levelDbfs)
{
    // At least twenty cycles, and a tenth of a second.
    const size_t frames = std::max<size_t>(static_cast<size_t>(rate_ / 10),
                                           static_cast<size_t>(std::ceil(20.0 * rate_ / frequency)));
    const std::vector<double> y = measure(frequency, levelDbfs, frames);
    return linearToDb(amplitudeAt(y, frequency, rate_)) - levelDbfs;
}

double Analyzer::outputPeakDbfs(double frequency, double levelDbfs)
{
    const std::vector<double> y = measure(frequency, levelDbfs, static_cast<size_t>(rate_ / 10));
    double peak = 0;
    for (double v : y)
        peak = std::max(peak, std::fabs(v));
    return linearToDb(peak);
}

Harmonics Analyzer::harmonics(double requested, double levelDbfs)
{
    const long toneBin = std::max(1L, std::lround(requested * kFftSize / rate_));
    const double frequency = static_cast<double>(toneBin) * rate_ / kFftSize;
    const std::vector<double> y = measure(frequency, levelDbfs, kFftSize);
    std::vector<double> window(kFftSize);
    double sum = 0;
    for (size_t i = 0; i < kFftSize; ++i) {
        // The periodic form: for a tone on a bin, its energy stays in the
        // bins the main lobe covers, and every other bin shows what else
        // is there.
        const double x = 2 * kPi * static_cast<double>(i) / static_cast<double>(kFftSize);
        window[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        sum += window[i];
    }
    const size_t bins = kFftSize / 2 + 1;
    std::unique_ptr<double, decltype(&fftw_free)> buf(fftw_alloc_real(kFftSize), fftw_free);
    std::unique_ptr<fftw_complex, decltype(&fftw_free)> spectrum(fftw_alloc_complex(bins), fftw_free);
    std::unique_ptr<fftw_plan_s, decltype(&fftw_destroy_plan)> plan(
        fftw_plan_dft_r2c_1d(static_cast<int>(kFftSize), buf.get(), spectrum.get(), FFTW_ESTIMATE), fftw_destroy_plan);
    for (size_t i = 0; i < kFftSize; ++i)
        buf.get()[i] = y[i] * window[i];
    fftw_execute(plan.get());

    Harmonics h;
    h.toneHz = frequency;
    std::vector<double> amp(bins);

    for (size_t k = 0; k < bins; ++k) {
        amp[k] = 2.0 * std::hypot(spectrum.get()[k][0], spectrum.get()[k][1]) / sum;
        h.frequency.push_back(static_cast<double>(k) * rate_ / kFftSize);
        h.dbfs.push_back(linearToDb(amp[k]));
    }
    // The tone and its harmonics each sit on a bin, where the window's
    // gain is exactly its sum: their amplitudes are read there.
    const double fundamental = amp[static_cast<size_t>(toneBin)];
    h.fundamentalDbfs = linearToDb(fundamental);
    double power = 0;
    for (long n = 2; n <= 10; ++n) {
        const long k = n * toneBin;
        if (k + kLobe >= static_cast<long>(bins))
            break;
        const double a = amp[static_cast<size_t>(k)];
        h.harmonicDbc.push_back(linearToDb(a / fundamental));
        power += a * a;
    }
    h.thdPercent = 100.0 * std::sqrt(power) / fundamental;
    // THD+N: the power of every bin outside the fundamental's main lobe and
    // DC's, against the power in the fundamental's lobe; both are the
    // windowed signal's bins, so the window's gain cancels.
    double rest = 0, tone = 0;
    for (size_t k = 0; k < bins; ++k) {
        const double p = spectrum.get()[k][0] * spectrum.get()[k][0] + spectrum.get()[k][1] * spectrum.get()[k][1];
        const long d = static_cast<long>(k) - toneBin;
        if (d >= -kLobe && d <= kLobe)
            tone += p;
        else if (static_cast<long>(k) > kLobe)
            rest += p;
    }
    h.thdnPercent = tone > 0 ? 100.0 * std::sqrt(rest / tone) : 0.0;
    return h;
}

std::vector<std::string> analysisFileNames()
{
    std::vector<std::string> names;
    for (const char* plot : kAnalysisPlots) {
        names.push_back(std::string(plot) + ".csv");
        names.push_back(std::string(plot) + ".svg");
    }
    names.push_back(kAnalysisSummary);
    return names;
}

std::string analysisFiles(const std::string& folder)
{
    std::string plots;
    for (const char* plot : kAnalysisPlots)
        plots += (plots.empty() ? "" : ",") + std::string(plot);
    return folder + "/{" + plots + "}.{svg,csv}, " + folder + "/" + kAnalysisSummary;
}

std::string analyze(const std::string& plugin, int rate, const std::string& folder)
{
    // Before the measurements, which take a while; the folder itself is
    // made only when the files are written.
    PathStatus st;
    if (pathStatus(folder, st) == 0 && !st.folder)
        fail(Exit::output, "%s: the folder cannot be made (not a folder)", folder.c_str());
    for (const std::string& name : analysisFileNames())
        refuseFolder(folder + "/" + name);
    StagedFolder files(folder);
    Analyzer a(plugin, rate);
    const std::string who = "\"" + a.effectName() + "\" by \"" + a.vendor() + "\"";
    const std::string at = std::to_string(rate) + " Hz";

    // Response: 64 points a decade from 20 Hz up to 20 kHz or near the Nyquist limit.
    const double top = std::min(20000.0, 0.475 * rate);
    std::vector<double> freqs;
    for (double f = 20.0; f <= top * 1.0000001; f *= std::pow(10.0, 1.0 / 64))
        freqs.push_back(f);
    Plot response;
    response.title = "Frequency response of " + who;
    response.subtitle = "steady sines after the envelope settles, " + at;
    response.xLabel = "frequency (Hz)";
    response.yLabel = "gain (dB)";
    response.logX = true;
    response.xMin = 20;
    response.xMax = top;
    response.xTicks = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    response.xTicks.erase(std::remove_if(response.xTicks.begin(), response.xTicks.end(),
                                         [&](double x) { return x > top; }),
                          response.xTicks.end());
    std::ostringstream csv;
    csv << "frequency_hz";
    std::vector<std::vector<double>> gains;
    double lo = 0, hi = 0;
    for (size_t l = 0; l < kLevelCount; ++l) {
        csv << ",gain_db_at_" << kLevels[l].dbfs << "_dbfs";
        Series s{fmt("%.0f dBFS", kLevels[l].dbfs), kLevels[l].colour, freqs, {}};
        for (double f : freqs)
            s.y.push_back(a.gainDb(f, kLevels[l].dbfs));
        lo = std::min(lo, *std::min_element(s.y.begin(), s.y.end()));
        hi = std::max(hi, *std::max_element(s.y.begin(), s.y.end()));
        gains.push_back(s.y);
        response.series.push_back(s);
    }
    csv << "\n";
    // A curve that coincides with one before it (within 0.01 dB everywhere)
    // would hide under it: the legend says so.
    for (size_t l = 1; l < kLevelCount; ++l)
        for (size_t m = 0; m < l; ++m) {
            double most = 0;
            for (size_t i = 0; i < freqs.size(); ++i)
                most = std::max(most, std::fabs(gains[l][i] - gains[m][i]));
            if (most < 0.01) {
                response.series[l].name += " (same as " + fmt("%.0f", kLevels[m].dbfs) + ")";
                break;
            }
        }
    for (size_t i = 0; i < freqs.size(); ++i) {
        csv << fmt("%.3f", freqs[i]);
        for (size_t l = 0; l < kLevelCount; ++l)
            csv << "," << fmt("%.4f", gains[l][i]);
        csv << "\n";
    }
    response.yMin = std::floor(lo / 3) * 3 - 3;
    response.yMax = std::ceil(hi / 3) * 3 + 3;
    for (double y = response.yMin; y <= response.yMax; y += 3)
        response.yTicks.push_back(y);
    addPlot(files, kResponsePlot, csv.str(), toSvg(response));

    // Level curve: a 1 kHz sine from -60 to +6 dBFS.
    Plot levels;
    levels.title = "Level curve of " + who;
    levels.subtitle = "1 kHz sine, output peak, " + at;
    levels.xLabel = "input level (dBFS)";
    levels.yLabel = "output peak (dBFS)";
    levels.xMin = -60;
    levels.xMax = 6;
    for (double v = -60; v <= 6; v += 6)
        levels.xTicks.push_back(v);
    Series curve{"output", "#1f77b4", {}, {}};
    std::ostringstream lcsv;
    lcsv << "input_dbfs,output_peak_dbfs\n";
    double fullScalePeak = 0;  // the output peak for a full-scale input
    for (int in = -60; in <= 6; ++in) {
        curve.x.push_back(in);
        curve.y.push_back(a.outputPeakDbfs(1000, in));
        lcsv << in << "," << fmt("%.4f", curve.y.back()) << "\n";
        if (in == 0)
            fullScalePeak = curve.y.back();
    }
    // The axis holds every measured value (and the unity line's span): its
    // floor is below the quietest output, its top above the loudest.
    const double quietest = *std::min_element(curve.y.begin(), curve.y.end());
    const double loudest = *std::max_element(curve.y.begin(), curve.y.end());
    levels.yMin = std::min(-66.0, std::floor((quietest - 1) / 6) * 6);
    levels.yMax = std::max(6.0, std::ceil((loudest + 1) / 6) * 6);
    for (double v = levels.yMin; v <= levels.yMax; v += 6)
        levels.yTicks.push_back(v);
    levels.series.push_back(curve);
    levels.series.push_back(Series{"unity", "#888", {-60, 6}, {-60, 6}, true});
    addPlot(files, kLevelsPlot, lcsv.str(), toSvg(levels));

    // Harmonics of a 1 kHz sine at -6 dBFS.
    const Harmonics h = a.harmonics(1000, -6);
    Plot harmonicsPlot;
    harmonicsPlot.title = "Harmonics of " + who + ": THD " + fmt("%.2f %%", h.thdPercent) + ", THD+N " +
                     fmt("%.2f %%", h.thdnPercent);
    harmonicsPlot.subtitle = fmt("%.1f Hz", h.toneHz) + " sine (whole cycles in the window) at -6 dBFS, " +
                        std::to_string(kFftSize) + "-point FFT, 4-term Blackman-Harris window, " + at;
    harmonicsPlot.xLabel = "frequency (Hz)";
    harmonicsPlot.yLabel = "level (dBFS)";
    harmonicsPlot.logX = true;
    harmonicsPlot.xMin = 20;
    harmonicsPlot.xMax = 0.5 * rate;
    harmonicsPlot.xTicks = response.xTicks;
    // The floor fits the quietest bin, down to -200 dBFS (below that is an
    // exact zero or the float's own rounding, drawn at the floor).
    double quietBin = 0;
    for (double v : h.dbfs)
        quietBin = std::min(quietBin, std::max(v, -200.0));
    harmonicsPlot.yMin = std::floor((quietBin - 1) / 20) * 20;
    harmonicsPlot.yMax = 10;
    for (double v = harmonicsPlot.yMin; v <= 0; v += 20)
        harmonicsPlot.yTicks.push_back(v);
    Series bins{"spectrum", "#1f77b4", {}, {}};
    std::ostringstream hcsv;
    hcsv << "frequency_hz,level_dbfs\n";
    for (size_t k = 1; k < h.frequency.size(); ++k) {
        bins.x.push_back(h.frequency[k]);
        bins.y.push_back(h.dbfs[k]);
        hcsv << fmt("%.3f", h.frequency[k]) << "," << fmt("%.3f", h.dbfs[k]) << "\n";
    }
    harmonicsPlot.series.push_back(bins);
    harmonicsPlot.labels.push_back({h.toneHz, h.fundamentalDbfs, fmt("%.1f dBFS", h.fundamentalDbfs)});
    for (size_t n = 0; n < h.harmonicDbc.size(); ++n)
        harmonicsPlot.labels.push_back({h.toneHz * static_cast<double>(n + 2), h.fundamentalDbfs + h.harmonicDbc[n],
                                   "H" + std::to_string(n + 2) + " " + fmt("%.1f", h.harmonicDbc[n])});
    addPlot(files, kHarmonicsPlot, hcsv.str(), toSvg(harmonicsPlot));

    // The figures a user asks for: what the response does at each level,
    // found from it; the gain at 1 kHz; the distortion; the loudest output.
    std::ostringstream sum;
    sum << a.effectName() << " by " << a.vendor() << ", measured at " << at << ".\n"
        << "Response (peaks, shoulders and dips of 0.5 dB or more, found in it):\n";
    const char* kinds[] = {"peak", "shoulder", "dip"};
    for (size_t l = 0; l < kLevelCount; ++l) {
        const std::vector<Feature> found = responseFeatures(freqs, gains[l]);
        sum << "  at " << fmt("%.0f", kLevels[l].dbfs) << " dBFS:";
        if (found.empty()) {
            const auto [low, high] = std::minmax_element(gains[l].begin(), gains[l].end());
            sum << " none; from " << fmt("%+.2f", *low) << " to " << fmt("%+.2f", *high) << " dB";
        }
        for (size_t k = 0; k < found.size(); ++k)
            sum << (k ? "," : "") << " " << kinds[found[k].kind] << " " << fmt("%+.1f dB", found[k].gainDb) << " at "
                << (found[k].frequency >= 1000 ? fmt("%.2f kHz", found[k].frequency / 1000)
                                               : fmt("%.0f Hz", found[k].frequency));
        sum << "\n";
    }
    sum << "Gain at 1 kHz:";
    for (size_t l = 0; l < kLevelCount; ++l)
        sum << (l ? "," : "") << " " << fmt("%+.2f dB", a.gainDb(1000, kLevels[l].dbfs)) << " at "
            << fmt("%.0f", kLevels[l].dbfs) << " dBFS";
    sum << ".\nTHD of a " << fmt("%.1f Hz", h.toneHz) << " sine at -6 dBFS: " << fmt("%.3f", h.thdPercent)
        << " %, THD+N " << fmt("%.3f", h.thdnPercent) << " %.\nOutput peak for a full-scale 1 kHz sine: "
        << fmt("%.1f", fullScalePeak) << " dBFS.\n";
    files.add(kAnalysisSummary, sum.str());
    files.commit();
    return sum.str();
}

}  // namespace morvek::host
