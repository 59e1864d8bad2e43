// morvek analyze: measured against what is known of the effects measured.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "analyze.h"
#include "svg.h"
#include "failure.h"
#include "dsp/chain.h"
#include "fixtures/known_effect.h"
#include "machine.h"
#include "tools.h"

namespace fs = std::filesystem;
using morvek::host::Analyzer;

namespace {

const std::string kLspEq = "/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so";

double sectionDb(const morvek::Biquad& s, double f, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2 * 3.14159265358979323846 * f / rate), z2 = z1 * z1;
    const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
    return 20 * std::log10(std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
}

// Distinct colours in a PNG file; 0 when it cannot be read.
size_t colours(const std::string& path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return 0;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return 0;
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3)
        seen.insert(static_cast<uint32_t>(pixels[i] << 16 | pixels[i + 1] << 8 | pixels[i + 2]));
    return seen.size();
}

}  // namespace

// ---- effects with known answers -------------------------------------------

std::string knownEffect(const std::string& variant)
{
    return std::string(KNOWN_EFFECT_DIR) + "/known_" + variant + ".so";
}

// A unity gain and a -6.02 dB gain measure what they are, to 0.01 dB: the
// response at every level and the level of the analysed sine, which falls
// on a bin; with nothing else in the output, no distortion.
TEST(AnalyzeKnown, GainsAreExact)
{
    struct Case {
        const char* variant;
        double gainDb;
    } cases[] = {{"unity", 0.0}, {"half", 20 * std::log10(0.5)}};
    for (const Case& c : cases) {
        Analyzer a(knownEffect(c.variant), 48000);
        for (double f : {20.0, 100.0, 1000.0, 6200.0, 20000.0})
            for (double level : {-40.0, -6.0, 0.0})
                EXPECT_NEAR(a.gainDb(f, level), c.gainDb, 0.01) << c.variant << " " << f << " Hz at " << level;
        for (int rate : {44100, 48000, 96000}) {
            const morvek::host::Harmonics h = Analyzer(knownEffect(c.variant), rate).harmonics(1000, -6);
            EXPECT_NEAR(h.fundamentalDbfs, -6.0 + c.gainDb, 0.01) << c.variant << " at " << rate;
            EXPECT_NEAR(h.toneHz, 1000, 0.5 * rate / 16384.0) << rate;
            EXPECT_LT(h.thdPercent, 1e-3) << c.variant;
            EXPECT_LT(h.thdnPercent, 1e-3) << c.variant;
        }
    }
}

// A known peaking section: the measured response within 0.05 dB of the
// analytic one from 20 Hz to 20 kHz, at three levels.
TEST(AnalyzeKnown, TheResponseOfAKnownSection)
{
    Analyzer a(knownEffect("biquad"), 48000);
    for (double f = 20; f <= 20000; f *= 1.25)
        for (double level : {-40.0, -20.0, -6.0})
            EXPECT_NEAR(a.gainDb(f, level), known::peakGainDb(f, 48000), 0.05) << f << " Hz at " << level;
}

// y = x + a x^2 + b x^3: the second and third harmonics of a -6 dBFS sine
// within 0.1 dB of their closed forms, THD within 1 % of its value, and
// THD+N the same (there is no noise).
TEST(AnalyzeKnown, TheHarmonicsOfAKnownNonlinearity)
{
    const morvek::host::Harmonics h = Analyzer(knownEffect("poly"), 48000).harmonics(1000, -6);
    const known::PolyHarmonics want = known::polyHarmonics(std::pow(10.0, -6.0 / 20));
    ASSERT_GE(h.harmonicDbc.size(), 2u);
    EXPECT_NEAR(h.fundamentalDbfs, 20 * std::log10(want.fundamental), 0.01);
    EXPECT_NEAR(h.harmonicDbc[0], 20 * std::log10(want.second / want.fundamental), 0.1);
    EXPECT_NEAR(h.harmonicDbc[1], 20 * std::log10(want.third / want.fundamental), 0.1);
    const double thd = 100 * std::hypot(want.second, want.third) / want.fundamental;
    EXPECT_NEAR(h.thdPercent, thd, 0.01 * thd);
    EXPECT_NEAR(h.thdnPercent, thd, 0.01 * thd);
    for (size_t n = 2; n < h.harmonicDbc.size(); ++n)
        EXPECT_LT(h.harmonicDbc[n], -120) << "H" << n + 2;
}

// The boxes of an SVG plot's labels and of its legend, read back from it.
struct Box {
    double x, y, w, h;
};

std::vector<Box> boxes(const std::string& svg, const std::string& kind)
{
    std::vector<Box> found;
    const std::string key = "<rect class=\"" + kind + "\" ";
    for (size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
        Box b{};
        if (std::sscanf(svg.c_str() + at + key.size(), "x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"%lf\"", &b.x, &b.y,
                        &b.w, &b.h) == 4)
            found.push_back(b);
    }
    return found;
}

bool meet(const Box& a, const Box& b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

std::string slurpFile(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs morvek analyze on a module into a fresh folder; returns the folder.
fs::path analyzeInto(const std::string& plugin, const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("morvek-analyze-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    std::string out;
    EXPECT_EQ(shell(std::string(MORVEK_PROGRAM) + " analyze --plugin " + plugin + " --out " + dir.string(), out), 0)
        << out;
    return dir;
}

// Every label of the harmonics plot is shown, and none meets another or the
// legend: on Morvek, and on a hard clipper whose harmonics are all strong.
TEST(AnalyzePlots, LabelsNeverOverlap)
{
    for (const std::string& plugin : {std::string(MORVEK_MODULE_PATH), knownEffect("clip")}) {
        const fs::path dir = analyzeInto(plugin, "labels");
        for (const char* plot : {"harmonics.svg", "response.svg", "levels.svg"}) {
            const std::string svg = slurpFile(dir / plot);
            const std::vector<Box> labels = boxes(svg, "label-box"), legend = boxes(svg, "legend-box");
            ASSERT_EQ(legend.size(), 1u) << plot;
            if (std::string(plot) == "harmonics.svg") {
                EXPECT_EQ(labels.size(), 10u) << plugin << ": the fundamental and H2 to H10";
                EXPECT_EQ(svg.find("no room to label"), std::string::npos) << plugin;
            }
            for (size_t i = 0; i < labels.size(); ++i) {
                EXPECT_FALSE(meet(labels[i], legend[0])) << plugin << " " << plot << ": label " << i;
                for (size_t j = i + 1; j < labels.size(); ++j)
                    EXPECT_FALSE(meet(labels[i], labels[j])) << plugin << " " << plot << ": labels " << i << ", " << j;
            }
        }
        fs::remove_all(dir);
    }
}

// More labels than a plot has room for, all at one point: those placed
// meet nothing, and the rest are named as left out.
TEST(AnalyzePlots, LabelsWithNoRoomAreLeftOutAndNamed)
{
    morvek::host::Plot p;
    p.xMin = 0, p.xMax = 1, p.yMin = 0, p.yMax = 1;
    p.series.push_back({"curve", "#000", {0, 1}, {0, 1}});
    for (int k = 0; k < 60; ++k)
        p.labels.push_back({0.5, 0.5, "L" + std::to_string(k) + " label"});
    const std::string svg = morvek::host::toSvg(p);
    const std::vector<Box> labels = boxes(svg, "label-box"), legend = boxes(svg, "legend-box");
    ASSERT_EQ(legend.size(), 1u);
    EXPECT_GT(labels.size(), 10u);
    EXPECT_LT(labels.size(), 60u);
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_FALSE(meet(labels[i], legend[0])) << i;
        for (size_t j = i + 1; j < labels.size(); ++j)
            EXPECT_FALSE(meet(labels[i], labels[j])) << i << ", " << j;
    }
    EXPECT_NE(svg.find("no room to label: L" + std::to_string(labels.size())), std::string::npos);
    EXPECT_NE(svg.find(", L59</text>"), std::string::npos);
}

// The axes hold what is measured: the level curve's floor is below its
// quietest output (a -20 dB gain at -60 dBFS in is -80 dBFS out), the
// spectrum's below its quietest bin; curves that coincide say so.
TEST(AnalyzePlots, AxesFollowTheDataAndCoincidingCurvesSaySo)
{
    const fs::path dir = analyzeInto(knownEffect("half"), "axes");
    const std::string levels = slurpFile(dir / "levels.svg"), response = slurpFile(dir / "response.svg");
    EXPECT_NE(levels.find(">-72</text>"), std::string::npos) << "no tick at or below -66.0 - 6.02";
    for (const char* level : {"-20", "-10", "-3"})
        EXPECT_NE(response.find(std::string(level) + " dBFS (same as -40)"), std::string::npos) << level;
    fs::remove_all(dir);
    const fs::path morvek = analyzeInto(MORVEK_MODULE_PATH, "axes-morvek");
    EXPECT_EQ(slurpFile(morvek / "response.svg").find("(same as"), std::string::npos);
    fs::remove_all(morvek);
}

// The summary gives the effect's own response, found in it: Morvek's three
// peaks in series at a low level (the third a shoulder of the second) and
// its turbo peak near full scale; a known section's one peak where it is.
TEST(AnalyzeSummary, ReportsTheEffectsOwnPeaks)
{
    const fs::path dir = analyzeInto(MORVEK_MODULE_PATH, "summary");
    const std::string summary = slurpFile(dir / "summary.txt");
    fs::remove_all(dir);
    auto featureNear = [&](const std::string& level, const char* kind, double khz) {
        const size_t from = summary.find("  at " + level + " dBFS:");
        const std::string line = summary.substr(from, summary.find('\n', from) - from);
        for (size_t at = line.find(kind); at != std::string::npos; at = line.find(kind, at + 1)) {
            double gain = 0, f = 0;
            if (std::sscanf(line.c_str() + at + std::strlen(kind), " %lf dB at %lf kHz", &gain, &f) == 2 &&
                std::fabs(f / khz - 1) < 0.1)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(featureNear("-40", "peak", 1.1)) << summary;
    EXPECT_TRUE(featureNear("-40", "peak", 2.7)) << summary;
    EXPECT_TRUE(featureNear("-40", "shoulder", 4.3)) << summary;
    EXPECT_TRUE(featureNear("-3", "peak", 6.2)) << summary;
    for (const char* text : {"Gain at 1 kHz: ", "THD+N", "Output peak for a full-scale 1 kHz sine"})
        EXPECT_NE(summary.find(text), std::string::npos) << text;

    const std::vector<double> f = {500, 800, 900, 950, 1000, 1050, 1100, 1250, 2000};
    std::vector<double> g;
    for (double x : f)
        g.push_back(known::peakGainDb(x, 48000));
    const std::vector<morvek::host::Feature> found = morvek::host::responseFeatures(f, g);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, morvek::host::Feature::peak);
    EXPECT_NEAR(found[0].frequency, 1000, 10);
    EXPECT_NEAR(found[0].gainDb, 6.0, 0.05);
}

// At -40 dBFS the envelope stays near 0: the response is the three peaks in
// series, scaled by the small-signal gain of the rest of the chain (the
// shaper's drive, the output gain and the 0.8 in front of the clipper).
TEST(Analyze, QuietResponseIsTheThreePeaksInSeries)
{
    const double rate = 48000, amp = 0.01;
    morvek::Chain c;
    c.setSampleRate(static_cast<float>(rate));
    const double env = 2 * amp / 3.14159265358979323846;  // the mean level of the sine
    const double drive = (env * 6 + 1) + env * env * 4, gain = env * 0.8 + 1;
    const double smallSignalDb = 20 * std::log10(0.8 * drive * gain);

    Analyzer a(MORVEK_MODULE_PATH, static_cast<int>(rate));
    double bestGain = -100, bestFreq = 0;
    for (double f = 20; f <= 20000; f *= std::pow(10.0, 1.0 / 16)) {
        const double want = sectionDb(c.p1L, f, rate) + sectionDb(c.p2L, f, rate) + sectionDb(c.p3L, f, rate) +
                            smallSignalDb;
        const double got = a.gainDb(f, -40);
        EXPECT_NEAR(got, want, 0.5) << f << " Hz";
        if (got > bestGain) {
            bestGain = got;
            bestFreq = f;
        }
    }
    EXPECT_GE(bestFreq, 1000);
    EXPECT_LE(bestFreq, 3000);
}

TEST(Analyze, DistortionRisesWithLevelAndTheLevelCurveStaysBelowFullScale)
{
    Analyzer a(MORVEK_MODULE_PATH, 48000);
    double thd = 0;
    for (double level : {-40.0, -20.0, -10.0, -6.0, -3.0}) {
        const double t = a.harmonics(1000, level).thdPercent;
        EXPECT_GT(t, thd) << level << " dBFS";
        thd = t;
    }
    double previous = -1000;
    for (int in = -60; in <= 6; ++in) {
        const double out = a.outputPeakDbfs(1000, in);
        EXPECT_GE(out, previous) << in << " dBFS";
        EXPECT_LE(out, 0.0) << in << " dBFS";
        previous = out;
    }
}

// A linear third-party effect that passes audio unchanged at its defaults.
TEST(Analyze, ALinearEffectMeasuresFlatAndClean)
{
    SKIP_IF_BUILT_FOR_ANOTHER_PROCESSOR(kLspEq);
    Analyzer a(kLspEq, 48000);
    for (double f : {20.0, 100.0, 1000.0, 5000.0, 15000.0, 20000.0})
        for (double level : {-40.0, -3.0})
            EXPECT_NEAR(a.gainDb(f, level), 0.0, 0.1) << f << " Hz at " << level << " dBFS";
    const morvek::host::Harmonics h = a.harmonics(1000, -6);
    ASSERT_EQ(h.harmonicDbc.size(), 9u);
    for (size_t n = 0; n < h.harmonicDbc.size(); ++n)
        EXPECT_LT(h.harmonicDbc[n], -100.0) << "H" << n + 2;
}

// The command writes every file; the plots render to non-blank images.
TEST(Analyze, WritesPlotsThatRender)
{
    const fs::path dir = fs::temp_directory_path() / ("morvek-analyze-" + std::to_string(getpid()));
    fs::remove_all(dir);
    std::string out;
    ASSERT_EQ(shell(std::string(MORVEK_PROGRAM) + " analyze --out " + dir.string(), out), 0) << out;
    EXPECT_NE(out.find("Morvek by Tovelmark"), std::string::npos) << out;
    for (const char* name : {"response", "levels", "harmonics"}) {
        EXPECT_TRUE(fs::file_size(dir / (std::string(name) + ".csv")) > 100) << name;
        const fs::path svg = dir / (std::string(name) + ".svg"), png = dir / (std::string(name) + ".png");
        ASSERT_EQ(shell("rsvg-convert -o " + png.string() + " " + svg.string(), out), 0) << name << ": " << out;
        EXPECT_GT(colours(png.string()), 10u) << name << " renders blank";
    }
    std::string summary;
    ASSERT_EQ(shell("cat " + (dir / "summary.txt").string(), summary), 0);
    EXPECT_NE(summary.find("THD"), std::string::npos) << summary;
    fs::remove_all(dir);
}

// A target the command cannot replace fails it before any measurement, and
// the folder keeps what it held: no file written, none replaced, no
// temporary file left behind.
TEST(Analyze, AFailureLeavesTheFolderAsItWas)
{
    const fs::path dir = fs::temp_directory_path() / ("morvek-analyze-fail-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "levels.svg");
    {
        std::ofstream old(dir / "response.csv");
        old << "old\n";
    }
    try {
        morvek::host::analyze(MORVEK_MODULE_PATH, 48000, dir.string());
        ADD_FAILURE() << "analyze succeeded";
    } catch (const morvek::host::Failure& f) {
        EXPECT_EQ(f.code(), morvek::host::Exit::output);
        EXPECT_EQ(std::string(f.what()), (dir / "levels.svg").string() + ": is a folder");
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"levels.svg", "response.csv"}));
    std::ifstream old(dir / "response.csv");
    std::string line;
    std::getline(old, line);
    EXPECT_EQ(line, "old");
    fs::remove_all(dir);
}

// A failed analysis makes no folder; an effect whose output is not finite
// fails it as the effect's fault; peaks above half the rate are "n/a".
TEST(Analyze, FailsCleanlyAndSaysWhatItCannotMeasure)
{
    const fs::path base = fs::temp_directory_path() / ("morvek-analyze-edges-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    struct Case {
        std::string plugin;
        morvek::host::Exit code;
        std::string says;
    };
    const Case cases[] = {
        {"/nonexistent.so", morvek::host::Exit::module, "module not found"},
        {std::string(BROKEN_MODULE_DIR) + "/broken_nan_out.so", morvek::host::Exit::processing,
         "non-finite sample"},
    };
    for (const Case& c : cases) {
        try {
            morvek::host::analyze(c.plugin, 48000, (base / "new/sub").string());
            ADD_FAILURE() << c.plugin << ": analyze succeeded";
        } catch (const morvek::host::Failure& f) {
            EXPECT_EQ(f.code(), c.code) << c.plugin;
            EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
        }
        EXPECT_FALSE(fs::exists(base / "new")) << c.plugin;
    }
    const std::string summary = morvek::host::analyze(MORVEK_MODULE_PATH, 8000, (base / "at8k").string());
    EXPECT_EQ(summary.find("nan"), std::string::npos) << summary;
    // What it reports is what it measured: nothing at or above half the rate.
    for (size_t at = summary.find(" kHz"); at != std::string::npos; at = summary.find(" kHz", at + 1)) {
        const size_t start = summary.rfind(' ', at - 1) + 1;
        EXPECT_LT(std::atof(summary.c_str() + start), 4.0) << summary;
    }
    fs::remove_all(base);
}
