// Morvek in a real DAW: Ardour's scanner indexes the VST 2.x module, and its
// headless Lua tool renders a session with Morvek on a stereo track (Dummy
// backend: blocks of 1024, open before the sample rate, open and close more
// than once), once active and once deactivated, and once more with the LV2
// plug-in and with the VST 3 bundle, each active and deactivated (for them,
// whose bypass Ardour takes for its own, deactivating may switch the bypass
// on rather than take the plug-in out). Ardour passes float audio through
// unchanged, so the renders must equal the input (deactivated) and
// `morvek render` (active) to the bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "signals.h"
#include "machine.h"
#include "tools.h"

namespace fs = std::filesystem;

namespace {

const char* kLua = "/usr/bin/ardour7-lua";
const char* kScanner = "/usr/lib/ardour7/ardour-vst-scanner";
const char* kVst3Scanner = "/usr/lib/ardour7/ardour-vst3-scanner";

struct ArdourTest : ::testing::Test {
    fs::path work = fs::path(MORVEK_TEST_WORK) / "ardour";
    fs::path module = fs::canonical(MORVEK_MODULE_PATH);
    std::string env;

    void SetUp() override
    {
        if (!fs::exists(kLua) || !fs::exists(kScanner))
            GTEST_SKIP() << "Ardour 7 is not installed (Debian package ardour); nothing to render with";
        SKIP_IF_BUILT_FOR_ANOTHER_PROCESSOR(kScanner);
        fs::remove_all(work);
        for (const char* d : {"home", "config", "cache", "presets", "out"})
            fs::create_directories(work / d);
        fs::copy_file(fs::path(MORVEK_SOURCE_DIR) / "tests/ardour/float.format", work / "presets/float.format");
        fs::copy_file(fs::path(MORVEK_SOURCE_DIR) / "tests/ardour/float.preset", work / "presets/float.preset");
        // Ardour keeps all its state in a private home inside the build tree.
        env = "HOME=" + (work / "home").string() + " XDG_CONFIG_HOME=" + (work / "config").string() +
              " XDG_CACHE_HOME=" + (work / "cache").string() +
              " ARDOUR_EXPORT_FORMATS_PATH=" + (work / "presets").string() +
              " MORVEK_VST_DIR=" + module.parent_path().string() +
              " MORVEK_VST3_DIR=" + fs::path(MORVEK_VST3_BUNDLE).parent_path().string() +
              " LV2_PATH=" + fs::path(MORVEK_LV2_BUNDLE).parent_path().string() + " ";
    }

    // Ardour's scan of the module: the cache file it wrote. The headless tool
    // only reads that cache, and takes it for stale unless it is strictly
    // newer (to the second) than the module.
    std::string scan()
    {
        std::string out;
        EXPECT_EQ(shell(env + "LD_LIBRARY_PATH=/usr/lib/ardour7 " + kScanner + " -q " + module.string(), out), 0)
            << out;
        std::string xml;
        for (const auto& e : fs::recursive_directory_iterator(work / "cache"))
            if (e.path().extension() == ".v2i") {
                std::ifstream in(e.path());
                std::stringstream ss;
                ss << in.rdbuf();
                xml = ss.str();
                struct stat st;
                stat(module.c_str(), &st);
                struct utimbuf times = {st.st_mtime + 1, st.st_mtime + 1};
                utime(e.path().c_str(), &times);
            }
        return xml;
    }

    // Ardour's scan of the VST 3 bundle: what its scanner printed. The cache
    // it writes is stale, for the headless tool, unless strictly newer than
    // every file of the bundle.
    std::string scanVst3()
    {
        std::string out;
        EXPECT_EQ(shell(env + "LD_LIBRARY_PATH=/usr/lib/ardour7 " + kVst3Scanner + " -f -v " + MORVEK_VST3_BUNDLE, out), 0)
            << out;
        time_t newest = 0;
        for (const auto& e : fs::recursive_directory_iterator(MORVEK_VST3_BUNDLE)) {
            struct stat st;
            if (stat(e.path().c_str(), &st) == 0)
                newest = std::max(newest, st.st_mtime);
        }
        for (const auto& e : fs::recursive_directory_iterator(work / "cache"))
            if (e.path().extension() == ".v3i") {
                struct utimbuf times = {newest + 1, newest + 1};
                utime(e.path().c_str(), &times);
            }
        return out;
    }

    // Renders input.wav through one plug-in; the exported samples. On a busy
    // machine headless Ardour now and then exports pure silence (its disk
    // reader has not delivered the region yet), or dies of a corrupted heap
    // as it finishes the export, aborting or with a segmentation fault (seen
    // also with none of Morvek's plug-ins in the session, only Ardour's own
    // a-delay: 1 run in 12 with every core busy, none on an idle machine);
    // such a render, and only such, is tried again.
    std::vector<float> render(const std::string& kind, const std::string& id, const std::string& mode,
                              const std::string& name, size_t frames)
    {
        constexpr int kAttempts = 5;
        std::vector<float> samples;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            const fs::path session = work / ("session-" + name + "-" + std::to_string(attempt));
            std::string out;
            const std::string cmd = env + "timeout 300 stdbuf -o0 " + kLua + " " + MORVEK_SOURCE_DIR +
                                    "/tests/ardour/render.lua " + session.string() + " " +
                                    (work / "input.wav").string() + " " + std::to_string(frames) + " " +
                                    (work / "out").string() + " " + name + " " + kind + " " + id + " " + mode;
            const int status = shell(cmd, out);
            if ((status == 128 + SIGABRT || status == 128 + SIGSEGV) && attempt < kAttempts) {
                std::printf("Ardour died of signal %d while rendering %s (attempt %d); rendering again\n",
                            status - 128, name.c_str(), attempt);
                continue;
            }
            EXPECT_NE(out.find("RENDERED"), std::string::npos) << out;
            SF_INFO info;
            samples = readSamples((work / "out" / (name + ".wav")).string(), info);
            EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames)) << name;
            const bool silent = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
            if (!silent)
                break;
            std::printf("Ardour exported silence for %s (attempt %d); rendering again\n", name.c_str(), attempt);
        }
        return samples;
    }
};

::testing::AssertionResult sameSamples(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.empty() || a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " samples against " << b.size();
    size_t first = a.size(), count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0) {
            first = std::min(first, i);
            ++count;
        }
    if (count == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " of " << a.size() << " samples differ, the first at "
                                         << first << " (" << a[first] << " against " << b[first] << ")";
}

}  // namespace

TEST_F(ArdourTest, ScansRendersAndSoundsExactlyAsMorvekRender)
{
    const std::string xml = scan();
    for (const char* attr : {"name=\"Morvek\"", "creator=\"Tovelmark\"", "n_inputs=\"2\"", "n_outputs=\"2\"",
                             "can_process_replace=\"1\"", "is_instrument=\"0\"", "id=\"1143555345\""})
        EXPECT_NE(xml.find(attr), std::string::npos) << attr << "\n" << xml;

    // Two seconds at 48 kHz: noise, then a sweep.
    Stereo in = noise(48000, 0.5, 71);
    in.append(sweep(48000, 48000, 20, 20000, 0.9));
    const std::string input = (work / "input.wav").string();
    ASSERT_TRUE(writeStereo(input, in, 48000));

    std::string out;
    const std::string reference = (work / "morvek-render.wav").string();
    ASSERT_EQ(shell(std::string(MORVEK_PROGRAM) + " render --quiet --plugin " + module.string() + " " + input +
                        " " + reference, out), 0) << out;

    SF_INFO info;
    const std::vector<float> source = readSamples(input, info), want = readSamples(reference, info);
    EXPECT_TRUE(sameSamples(render("LXVST", "Morvek", "inactive", "inactive", in.size()), source))
        << "Ardour's own path changed the audio";
    EXPECT_TRUE(sameSamples(render("LXVST", "Morvek", "active", "active", in.size()), want))
        << "the VST 2.x render differs from morvek render";
    EXPECT_TRUE(sameSamples(render("LV2", "urn:tovelmark:morvek", "active", "lv2", in.size()), want))
        << "the LV2 render differs from morvek render";
    const std::string vst3 = scanVst3();
    EXPECT_NE(vst3.find("Found Plugin"), std::string::npos) << vst3;
    EXPECT_TRUE(sameSamples(render("VST3", "Morvek", "active", "vst3", in.size()), want))
        << "the VST 3 render differs from morvek render";
    EXPECT_TRUE(sameSamples(render("LV2", "urn:tovelmark:morvek", "inactive", "lv2-inactive", in.size()), source))
        << "the LV2 plug-in deactivated (bypassed) differs from the input";
    EXPECT_TRUE(sameSamples(render("VST3", "Morvek", "inactive", "vst3-inactive", in.size()), source))
        << "the VST 3 plug-in deactivated (bypassed) differs from the input";
}
