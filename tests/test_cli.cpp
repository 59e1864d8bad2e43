// The morvek program, run as a user runs it: rendering files exactly as the
// module renders them, hosting third-party modules, and failing cleanly.
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loader.h"
#include "signals.h"
#include "tools.h"

namespace fs = std::filesystem;
using morvek::host::Instance;
using morvek::host::Module;

namespace {

const std::string kProgram = MORVEK_PROGRAM;
const std::string kMorvek = MORVEK_MODULE_PATH;
const std::string kBroken = BROKEN_MODULE_DIR;
const std::string kRegressions = REGRESSION_DIR;
const std::string kLspStereo = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";
const std::string kZamMono = "/usr/lib/vst/ZamTube-vst.so";

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "morvek-test-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Audio {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
    long long frames() const { return info.frames; }
};

void writeAudio(const std::string& path, const std::vector<float>& interleaved, int channels, int rate,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

Audio readAudio(const std::string& path)
{
    Audio a;
    a.samples = readSamples(path, a.info);
    if (a.info.channels == 0)
        throw std::runtime_error("cannot read " + path);
    return a;
}

std::vector<float> interleave(const Stereo& s)
{
    std::vector<float> v(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        v[2 * i] = s.l[i];
        v[2 * i + 1] = s.r[i];
    }
    return v;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    int code;
    std::string out, err;
};

// Runs the program with stdout and stderr captured (neither a terminal).
// Third-party modules' own leaks are not the program's: in the sanitizer
// build the leak check is off for runs that load them.
Outcome runMorvek(const std::vector<std::string>& args, bool thirdParty = false)
{
    TempDir t;
    const std::string out = t / "stdout", err = t / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kProgram.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        if (thirdParty)
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(kProgram.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

// Morvek driven directly through the loader: the samples a render must give.
std::vector<float> direct(const std::string& plugin, const std::vector<float>& in, int channels,
                          int rate, int block = 512)
{
    Module m(plugin);
    Instance inst(m);
    inst.start(static_cast<float>(rate), block);
    const size_t frames = in.size() / static_cast<size_t>(channels);
    std::vector<float> l(frames), r(frames), ol(frames), orr(frames);
    for (size_t i = 0; i < frames; ++i) {
        l[i] = in[i * static_cast<size_t>(channels)];
        r[i] = in[i * static_cast<size_t>(channels) + (channels - 1)];
    }
    for (size_t pos = 0; pos < frames; pos += static_cast<size_t>(block)) {
        const int32_t n = static_cast<int32_t>(std::min(frames - pos, static_cast<size_t>(block)));
        float* ins[2] = {&l[pos], &r[pos]};
        float* outs[2] = {&ol[pos], &orr[pos]};
        inst.process(ins, outs, n);
    }
    Stereo o(frames);
    o.l = ol;
    o.r = orr;
    return interleave(o);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> testSignal(size_t frames, double rate)
{
    Stereo s = noise(frames / 2, 0.5, 7);
    s.append(sweep(frames - frames / 2, rate, 30, rate * 0.45, 0.9));
    return interleave(s);
}

}  // namespace

TEST(Render, GivesExactlyWhatTheModuleGivesAtEveryBlockSize)
{
    TempDir t;
    const std::vector<float> in = testSignal(48000 + 77, 48000);
    writeAudio(t / "in.wav", in, 2, 48000);
    const std::vector<float> want = direct(kMorvek, in, 2, 48000);
    for (int block : {1, 100, 512, 4096, 65536}) {
        const std::string out = t / ("out" + std::to_string(block) + ".wav");
        const Outcome r = runMorvek({"render", "--block", std::to_string(block), t / "in.wav", out});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no progress when stderr is not a terminal";
        EXPECT_NE(r.out.find("\"Morvek\" by \"Tovelmark\""), std::string::npos) << r.out;
        const Audio a = readAudio(out);
        EXPECT_EQ(a.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(a.info.channels, 2);
        EXPECT_EQ(a.info.samplerate, 48000);
        EXPECT_TRUE(sameBits(a.samples, want)) << "block " << block;
    }
}

TEST(Render, MonoInGivesStereoOut)
{
    TempDir t;
    std::vector<float> mono = sweep(30000, 44100, 50, 15000, 0.8).l;
    writeAudio(t / "mono.wav", mono, 1, 44100);
    const Outcome r = runMorvek({"render", "--plugin", kMorvek, t / "mono.wav", t / "out.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Audio a = readAudio(t / "out.wav");
    ASSERT_EQ(a.info.channels, 2);
    ASSERT_EQ(a.frames(), 30000);
    Stereo both(mono.size());
    both.l = mono;
    both.r = mono;
    EXPECT_TRUE(sameBits(a.samples, direct(kMorvek, interleave(both), 2, 44100)));
}

TEST(Render, KeepsTheInputsEncodingUnlessToldOtherwise)
{
    struct Case {
        const char* in;
        int inFormat;
        const char* out;
        std::vector<std::string> extra;
        int wantFormat;
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "b.wav", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "b.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "b.wav", {"--encoding", "float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "b.wav", {"--encoding", "pcm24"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "b.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "b.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "b.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    for (const Case& c : cases) {
        TempDir t;
        writeAudio(t / c.in, testSignal(9000, 22050), 2, 22050, c.inFormat);
        std::vector<std::string> args = {"render", "--quiet"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(t / c.in);
        args.push_back(t / c.out);
        const Outcome r = runMorvek(args);
        ASSERT_EQ(r.code, 0) << c.in << " -> " << c.out << ": " << r.err;
        const Audio a = readAudio(t / c.out);
        EXPECT_EQ(a.info.format, c.wantFormat) << c.in << " -> " << c.out;
        EXPECT_EQ(a.frames(), 9000) << c.in << " -> " << c.out;
    }
}

TEST(Render, HostsThirdPartyModules)
{
    TempDir t;
    const std::vector<float> in = testSignal(24000, 48000);
    writeAudio(t / "in.wav", in, 2, 48000);
    for (const std::string& plugin : {kLspStereo, kZamMono}) {
        const Outcome r = runMorvek({"render", "--plugin", plugin, t / "in.wav", t / "out.wav"}, true);
        ASSERT_EQ(r.code, 0) << plugin << ": " << r.err;
        const Audio a = readAudio(t / "out.wav");
        EXPECT_EQ(a.info.channels, 2) << plugin;
        EXPECT_EQ(a.frames(), 24000) << plugin;
        EXPECT_NE(a.samples, in) << plugin;
    }
    // The mono module runs once per channel.
    EXPECT_NE(runMorvek({"render", "--plugin", kZamMono, t / "in.wav", t / "out.wav"}, true).out.find("2 instances"),
              std::string::npos);
}

TEST(Info, ShowsWhatAHostLearnsOnScanning)
{
    const Outcome r = runMorvek({"info", kMorvek});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"effect:      \"Morvek\"", "vendor:      \"Tovelmark\"", "product:     \"Morvek\"",
                             "unique ID:   'D)E\\x11' (0x44294511)", "inputs:      2", "outputs:     2",
                             "flags:       0x10 (can-replacing)", "programs:    1", "parameters:  0",
                             "open:        1", "rate 48 kHz: 1"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    const Outcome lsp = runMorvek({"info", kLspStereo}, true);
    ASSERT_EQ(lsp.code, 0) << lsp.err;
    EXPECT_NE(lsp.out.find("\"Compressor Stereo\""), std::string::npos) << lsp.out;
    const Outcome zam = runMorvek({"info", kZamMono}, true);
    ASSERT_EQ(zam.code, 0) << zam.err;
    EXPECT_NE(zam.out.find("\"ZamTube\""), std::string::npos) << zam.out;
    EXPECT_NE(zam.out.find("inputs:      1"), std::string::npos) << zam.out;
}

TEST(Demo, WritesTheDryAndTheWetClip)
{
    TempDir t;
    const Outcome r = runMorvek({"demo", t.path.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const Audio dry = readAudio(t / "morvek-demo-dry.wav"), wet = readAudio(t / "morvek-demo-wet.wav");
    EXPECT_EQ(dry.info.channels, 2);
    EXPECT_EQ(dry.info.samplerate, 48000);
    EXPECT_NEAR(static_cast<double>(dry.frames()) / 48000, 8.0, 0.5);
    EXPECT_TRUE(sameBits(wet.samples, direct(kMorvek, dry.samples, 2, 48000)));
    EXPECT_NE(r.out.find(t / "morvek-demo-wet.wav"), std::string::npos) << r.out;
}

TEST(Usage, HelpVersionAndBadArguments)
{
    const Outcome help = runMorvek({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
    EXPECT_NE(help.out.find("6  processing"), std::string::npos);
    const Outcome version = runMorvek({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("morvek ", 0), 0u) << version.out;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"render"}, {"render", "--block", "0", "a.wav", "b.wav"},
                                               {"render", "--block", "65537", "a.wav", "b.wav"},
                                               {"render", "--encoding", "mp3", "a.wav", "b.wav"},
                                               {"frobnicate"}}) {
        const Outcome r = runMorvek(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind("morvek: error: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Every failure: one line naming the file and the reason, the code of its
// class, and no output file appearing or changing.
TEST(Failures, ExitWithTheirClassAndLeaveNothingBehind)
{
    TempDir t;
    const std::string good = t / "good.wav";
    writeAudio(good, testSignal(4000, 48000), 2, 48000);
    { std::ofstream(t / "text.wav") << "this is not audio\n"; }
    { std::ofstream(t / "not-a-module.so") << "not a shared object\n"; }
    { std::ofstream(t / "plainfile") << "x"; }
    std::vector<float> six(6 * 1000, 0.1f);
    writeAudio(t / "six.wav", six, 6, 48000);
    fs::create_symlink(good, t / "link.wav");
    fs::create_directory(t / "locked");
    fs::permissions(t / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Root writes anywhere but in kernel file systems.
    const std::string unwritable = getuid() == 0 ? "/sys/morvek-out.wav" : t / "locked/out.wav";

    struct Case {
        const char* what;
        std::vector<std::string> args;  // INPUT and OUTPUT are appended unless given
        std::string input, output;
        int code;
        std::string mentions, reason;
    };
    const std::string out = t / "out.wav";
    const Case cases[] = {
        {"missing input", {}, t / "missing.wav", out, 4, t / "missing.wav", "not found"},
        {"text as input", {}, t / "text.wav", out, 4, t / "text.wav", "not an audio file"},
        {"six channels", {}, t / "six.wav", out, 4, t / "six.wav", "6 channels"},
        {"missing folder", {}, good, t / "nowhere/out.wav", 5, t / "nowhere/out.wav", "does not exist"},
        {"folder is a file", {}, good, t / "plainfile/out.wav", 5, t / "plainfile/out.wav", "not a folder"},
        {"unwritable folder", {}, good, unwritable, 5, unwritable, "cannot write"},
        {"unknown type", {}, good, t / "out.xyz", 5, t / "out.xyz", "unknown output file type"},
        {"encoding the type cannot hold", {"--encoding", "pcm16"}, good, t / "out.ogg", 2, t / "out.ogg", "encoding"},
        {"output is input", {}, good, good, 2, good, "input file itself"},
        {"output is input by a link", {}, good, t / "link.wav", 2, t / "link.wav", "input file itself"},
        {"module missing", {"--plugin", t / "none.so"}, good, out, 3, t / "none.so", "module not found"},
        {"module not a shared object", {"--plugin", t / "not-a-module.so"}, good, out, 3, t / "not-a-module.so", "cannot be loaded"},
        {"no entry point", {"--plugin", kBroken + "/broken_no_entry.so"}, good, out, 3, "broken_no_entry.so", "no VSTPluginMain"},
        {"entry returns null", {"--plugin", kBroken + "/broken_null_entry.so"}, good, out, 3, "broken_null_entry.so", "returned nothing"},
        {"bad magic", {"--plugin", kBroken + "/broken_bad_magic.so"}, good, out, 3, "broken_bad_magic.so", "wrong magic"},
        {"no inputs", {"--plugin", kBroken + "/broken_no_inputs.so"}, good, out, 3, "broken_no_inputs.so", "no audio inputs"},
        // Found by fuzzing: a FLAC header that promises frames the file does not hold.
        {"truncated input", {}, kRegressions + "/truncated.flac", out, 4, "truncated.flac", "truncated"},
    };
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            const bool outputIsInput = fs::equivalent(c.input, good) && fs::exists(c.output) &&
                                       fs::equivalent(c.output, good);
            if (existing && !outputIsInput && c.output.rfind(t.path.string(), 0) == 0 &&
                fs::is_directory(fs::path(c.output).parent_path()) && c.output != unwritable)
                std::ofstream(c.output) << "keep me";
            const bool there = fs::exists(c.output);
            const std::string before = there ? slurp(c.output) : "";
            std::vector<fs::path> listing;
            for (const auto& e : fs::directory_iterator(t.path))
                listing.push_back(e.path());

            std::vector<std::string> args = {"render"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(c.input);
            args.push_back(c.output);
            const Outcome r = runMorvek(args);

            EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.rfind("morvek: error: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
            EXPECT_EQ(fs::exists(c.output), there) << c.what;
            if (there) {
                EXPECT_EQ(slurp(c.output), before) << c.what;
            }
            std::vector<fs::path> after;
            for (const auto& e : fs::directory_iterator(t.path))
                after.push_back(e.path());
            EXPECT_EQ(after.size(), listing.size()) << c.what << ": a file appeared";
            if (there && c.output != good && !fs::is_symlink(c.output))
                fs::remove(c.output);
        }
    }
    fs::permissions(t / "locked", fs::perms::owner_all);
}

// On a terminal a progress line appears on stderr while rendering.
TEST(Render, ShowsProgressOnATerminal)
{
    TempDir t;
    writeAudio(t / "long.wav", std::vector<float>(48000 * 60, 0.25f), 1, 48000);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string in = t / "long.wav", out = t / "out.wav";
        execl(kProgram.c_str(), kProgram.c_str(), "render", "--block", "8", in.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        screen.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    EXPECT_NE(screen.find("% "), std::string::npos) << screen;
    EXPECT_NE(screen.find("x real time"), std::string::npos) << screen;
    EXPECT_NE(screen.find("rendered 60.00 s"), std::string::npos) << screen;
}
