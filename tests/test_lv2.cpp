// The LV2 bundle: valid by the LV2 tools, seen by a host as Morvek, and the
// same sound as the VST 2.x module to the bit.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "signals.h"
#include "machine.h"
#include "tools.h"
#include "unusable_rates.h"

namespace fs = std::filesystem;

namespace {

const std::string kBundle = MORVEK_LV2_BUNDLE;
const std::string kUri = "urn:tovelmark:morvek";

// The trailing space is part of the result: callers append a command name directly, and the
// assignment then applies to that one command. The parent directory is used because LV2_PATH lists
// directories that hold bundles, not the bundles themselves.
std::string lv2Path()
{
    return "LV2_PATH=" + fs::path(kBundle).parent_path().string() + ":/usr/lib/lv2 ";
}

// The plug-in binary, driven directly.
class Lv2Plugin {
public:
    explicit Lv2Plugin(double rate)
    {
        handle_ = dlopen((kBundle + "/morvek.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(dlerror());
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
        d_ = entry(0);
        // A null answer for index 1 ends the list of descriptors, so the binary must offer exactly
        // one plug-in, under the expected URI.
        if (!d_ || entry(1) != nullptr || std::string(d_->URI) != kUri)
            throw std::runtime_error("unexpected descriptors");
        // A null handle is kept rather than thrown on, so that instantiated() can report a refused
        // rate.
        h_ = d_->instantiate(d_, rate, kBundle.c_str(), nullptr);
    }
    ~Lv2Plugin()
    {
        // A refused instance has nothing to clean up. Cleanup comes before dlclose because its
        // code lives in the library being closed.
        if (h_)
            d_->cleanup(h_);
        dlclose(handle_);
    }
    // A copy would hold the same two handles, and both destructors would release them.
    Lv2Plugin(const Lv2Plugin&) = delete;
    Lv2Plugin& operator=(const Lv2Plugin&) = delete;

    bool instantiated() const { return h_ != nullptr; }
    void activate() { d_->activate(h_); }
    // The ports are reconnected before each run because the pointers move with pos. The last run
    // takes what is left: 20000 samples in blocks of 512 give 39 full runs and one of 32. The
    // block must be above 0, or pos would never advance.
    Stereo render(const Stereo& in, uint32_t block, bool inPlace = false)
    {
        // Rendering in place overwrites this copy, not the caller's input.
        Stereo src = in, out(in.size());
        Stereo& dst = inPlace ? src : out;
        for (size_t pos = 0; pos < in.size(); pos += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.size() - pos));
            d_->connect_port(h_, 0, &src.l[pos]);
            d_->connect_port(h_, 1, &src.r[pos]);
            d_->connect_port(h_, 2, &dst.l[pos]);
            d_->connect_port(h_, 3, &dst.r[pos]);
            d_->run(h_, n);
        }
        return dst;
    }

private:
    void* handle_;
    const LV2_Descriptor* d_;
    LV2_Handle h_;
};

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different here. Sizes
// are compared first, so memcmp is not reached with unequal lengths.
bool sameBits(const Stereo& a, const Stereo& b)
{
    return a.size() == b.size() && std::memcmp(a.l.data(), b.l.data(), a.size() * 4) == 0 &&
           std::memcmp(a.r.data(), b.r.data(), a.size() * 4) == 0;
}

}  // namespace

TEST(Lv2, TheBundleIsValid)
{
    std::string out;
    const int code = shell("lv2_validate " + kBundle + "/manifest.ttl " + kBundle + "/morvek.ttl", out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Found 0 errors"), std::string::npos) << out;
}

TEST(Lv2, AHostSeesMorvek)
{
    std::string out;
    ASSERT_EQ(shell(lv2Path() + "lv2info " + kUri, out), 0) << out;
    for (const char* text : {"Name:              Morvek", "Author:            Tovelmark", "Waveshaper Plugin",
                             "hardRTCapable", "Symbol:      in_l", "Symbol:      in_r", "Symbol:      out_l",
                             "Symbol:      out_r"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // One control port, the host's bypass: enabled by default, a toggle.
    const size_t port = out.find("Port 4:");
    ASSERT_NE(port, std::string::npos) << out;
    // The text is cut at port 4 because words such as InputPort also fit the audio ports listed
    // before it and would match there.
    const std::string enable = out.substr(port);
    for (const char* text : {"lv2core#ControlPort", "lv2core#InputPort", "Symbol:      enable",
                             "Designation: http://lv2plug.in/ns/lv2core#enabled", "Minimum:     0.000000",
                             "Maximum:     1.000000", "Default:     1.000000", "lv2core#toggled", "lv2core#integer"})
        EXPECT_NE(enable.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(out.find("Port 5:"), std::string::npos) << out;
    // The first and last matches coincide only if the word occurs once, so there is no second
    // control port.
    EXPECT_EQ(out.find("ControlPort"), out.rfind("ControlPort")) << out;
}

// lv2apply (one frame per call) gives exactly what the VST 2.x module gives
// through morvek render, at every common rate.
TEST(Lv2, SoundsLikeTheVstModuleToTheBit)
{
    SKIP_IF_BUILT_FOR_ANOTHER_PROCESSOR("/usr/bin/lv2apply");
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("morvek-lv2-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (int rate : {44100, 48000, 96000}) {
        Stereo in = noise(static_cast<size_t>(rate / 4), 0.6, 5);
        in.append(sweep(static_cast<size_t>(rate / 2), rate, 30, rate * 0.45, 0.9));
        const std::string src = (dir / "in.wav").string(), lv2 = (dir / "lv2.wav").string(),
                          vst = (dir / "vst.wav").string();
        ASSERT_TRUE(writeStereo(src, in, rate));
        std::string out;
        ASSERT_EQ(shell(lv2Path() + "lv2apply -i " + src + " -o " + lv2 + " " + kUri, out), 0) << out;
        ASSERT_EQ(shell(std::string(MORVEK_PROGRAM) + " render --quiet --plugin " MORVEK_MODULE_PATH " " + src +
                            " " + vst, out), 0) << out;
        SF_INFO a, b;
        const std::vector<float> x = readSamples(lv2, a), y = readSamples(vst, b);
        EXPECT_EQ(a.frames, static_cast<sf_count_t>(in.size())) << rate;
        EXPECT_EQ(a.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << rate;
        // This has to stop the test on a mismatch, since the comparison below uses the length of x
        // for both buffers.
        ASSERT_EQ(x.size(), y.size()) << rate;
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * 4), 0) << "at " << rate;
    }
    fs::remove_all(dir);
}

// Activation starts from silence and keeps the tuning; until then, and from
// a fresh instance, the two formats agree.
TEST(Lv2, ActivateClearsTheStateAndKeepsTheTuning)
{
    const Stereo a = music(20000, 48000, 1.0, 61), b = music(20000, 48000, 0.7, 62);
    Module vstModule(MORVEK_MODULE_PATH);
    Plugin fresh(vstModule);
    fresh.start(48000);
    const Stereo want = fresh.render(b, fixedBlocks(512));

    Lv2Plugin p(48000);
    p.activate();
    EXPECT_TRUE(sameBits(p.render(b, 512), want));
    // The result is dropped: this render only fills the instance with the state of another signal,
    // which the next activate must clear for b to match again.
    p.render(a, 300);
    p.activate();
    EXPECT_TRUE(sameBits(p.render(b, 512, true), want));
}

// A rate the plug-in cannot run at gets no instance, as hosts expect of an
// LV2 plug-in; the smallest and largest rates a float holds do.
TEST(Lv2, AnUnusableRateGetsNoInstance)
{
    for (double rate : unusableRates<double>()) {
        Lv2Plugin p(rate);
        EXPECT_FALSE(p.instantiated()) << rate;
    }
    // As floats, 1e-45 rounds to the smallest subnormal, about 1.4e-45, and not to zero, while
    // 3e38 stays under the maximum of about 3.4e38.
    for (double rate : {1e-45, 3e38, 1000.0}) {
        Lv2Plugin p(rate);
        EXPECT_TRUE(p.instantiated()) << rate;
    }
}
