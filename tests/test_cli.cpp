// The morvek program, run as a user runs it: rendering files exactly as the
// module renders them, hosting third-party modules, and failing cleanly.
// Built twice: for the Linux program, and (MORVEK_TESTS_WINDOWS) for the
// Windows one, started under Wine on the fixture modules built as DLLs, its
// renders held to the Linux module's samples; what Windows cannot do is
// skipped there, and says why.
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sndfile.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loader.h"
#include "signals.h"
#include "machine.h"
#include "tools.h"

namespace fs = std::filesystem;
using morvek::host::Instance;
using morvek::host::Module;

namespace {

const std::string kProgram = MORVEK_PROGRAM;
// The Linux module, driven directly for the samples a render must give.
const std::string kMorvek = MORVEK_MODULE_PATH;
#ifdef MORVEK_TESTS_WINDOWS
constexpr bool kWindows = true;
const std::string kWine = MORVEK_WINE;
// The program as a shell's command line names it.
const std::string kCommand = kWine + " " + kProgram;
// The module the program loads by default, named to it.
const std::string kProgramModule = MORVEK_PROGRAM_MODULE;
const std::string kModuleSuffix = ".dll";

// Wine's environment (its prefix, no notes of its own) for every run, the
// program's and the shell commands' alike; Wine reads the arguments in the
// locale's encoding, UTF-8 as the tests' names are.
const bool kWineEnvironment = [] {
    std::istringstream vars(MORVEK_WINE_ENV);
    for (std::string v; vars >> v;)
        setenv(v.substr(0, v.find('=')).c_str(), v.substr(v.find('=') + 1).c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();
#else
constexpr bool kWindows = false;
const std::string kCommand = kProgram;
const std::string kProgramModule = kMorvek;
const std::string kModuleSuffix = ".so";
#endif
const std::string kBroken = BROKEN_MODULE_DIR;

// A fixture module by its variant's name.
std::string fixture(const std::string& name)
{
    return kBroken + "/broken_" + name + kModuleSuffix;
}
const std::string kPassThrough = fixture("pass_through");
const std::string kRegressions = REGRESSION_DIR;
const std::string kLspStereo = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";
const std::string kZamMono = "/usr/lib/vst/ZamTube-vst.so";

// The signal a test ends the program with: SIGTERM; for the Windows program,
// which no POSIX signal but SIGINT reaches as an event of its own, SIGINT,
// which Wine gives it as Ctrl-C. Its exit status, and its name as the
// program says it.
const int kEnd = kWindows ? SIGINT : SIGTERM;
const int kEndStatus = 128 + kEnd;
std::string shownSignal(int sig)
{
    return kWindows && sig == SIGINT ? "Ctrl-C" : std::string("SIG") + sigabbrev_np(sig);
}
const std::string kEndName = shownSignal(kEnd);

// A module's crash as the program reports it, and the status it ends with
// when it is its own: a signal on Linux; on Windows the exception, whose
// code is the exit code (of which Wine's status keeps the low byte).
const std::string kCrashedWith =
    kWindows ? "crashed with exception 0xc0000005 (an access violation)" : "crashed with signal 11 (SIGSEGV)";
const int kCrashStatus = kWindows ? 0xc0000005 & 0xff : 128 + SIGSEGV;

// What the Windows program cannot do, skipped there, saying why.
#define SKIP_ON_WINDOWS(why)                                   \
    do {                                                       \
        if (kWindows)                                          \
            GTEST_SKIP() << "the Windows program: " << (why); \
    } while (0)

// The third-party modules at hand are Linux ones.
#define SKIP_UNLESS_LOADABLE(path)                                                                    \
    do {                                                                                              \
        SKIP_IF_BUILT_FOR_ANOTHER_PROCESSOR(path);                                                    \
        SKIP_ON_WINDOWS(std::string(path) + " is a Linux module, which a Windows program cannot load"); \
    } while (0)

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

// In a forked child: the program with these arguments, in place of the
// child (Wine in its place, for the Windows program: the process is the
// program's all the same).
[[noreturn]] void execProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
#ifdef MORVEK_TESTS_WINDOWS
    argv.push_back(const_cast<char*>(kWine.c_str()));
#endif
    argv.push_back(const_cast<char*>(kProgram.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// The channel on which the fixture modules tell the test where they are: a
// pipe whose writing end the program inherits (MORVEK_FIXTURE_READY_FD).
// The Windows program inherits no descriptor of the test's: it opens a FIFO
// by name (MORVEK_FIXTURE_READY_PATH), which this side holds open for
// reading and writing, so that it never reads as ended; that the program
// has ended is told by its process's descriptor instead.
class FixtureChannel {
public:
    explicit FixtureChannel(const std::string& folder)
    {
#ifdef MORVEK_TESTS_WINDOWS
        path_ = folder + "/ready";
        if (mkfifo(path_.c_str(), 0600) == 0)
            read_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
#else
        (void)folder;
        int p[2];
        if (pipe(p) == 0) {
            read_ = p[0];
            write_ = p[1];
        }
#endif
    }
    ~FixtureChannel()
    {
        for (int fd : {read_, write_, program_})
            if (fd >= 0)
                close(fd);
    }
    FixtureChannel(const FixtureChannel&) = delete;
    FixtureChannel& operator=(const FixtureChannel&) = delete;
    bool ok() const { return read_ >= 0; }
    // The descriptor read from.
    int fd() const { return read_; }

    // In the forked child, before the program starts: its end named to it.
    void inChild() const
    {
#ifdef MORVEK_TESTS_WINDOWS
        setenv("MORVEK_FIXTURE_READY_PATH", path_.c_str(), 1);
#else
        close(read_);
        setenv("MORVEK_FIXTURE_READY_FD", std::to_string(write_).c_str(), 1);
#endif
    }
    // In the test, once the program is started.
    void started(pid_t program)
    {
        if (kWindows)
            program_ = pidfd_open(program, 0);
        if (write_ >= 0)
            close(write_);
        write_ = -1;
    }

    // Reads until n bytes have come, or until the program has ended with
    // none left to read; how many came.
    int read(void* into, int n)
    {
        char* to = static_cast<char*>(into);
        int got = 0;
        while (got < n) {
            const ssize_t r = ::read(read_, to + got, static_cast<size_t>(n - got));
            if (r > 0) {
                got += static_cast<int>(r);
                continue;
            }
            if (r == 0 || (errno != EINTR && errno != EAGAIN))
                break;
            if (errno == EAGAIN) {
                pollfd fds[] = {{read_, POLLIN, 0}, {program_, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    break;
                if (!(fds[0].revents & POLLIN) && fds[1].revents)
                    break;  // it has ended, and said nothing more
            }
        }
        return got;
    }

private:
    std::string path_;
    int read_ = -1, write_ = -1, program_ = -1;
};

struct Outcome {
    int code;
    std::string out, err;
    int readies = 0;  // what the hanging fixture said on its pipe
};

// How a run is made: a limit on the size of any file it writes (a disk that
// fills there: writes beyond fail with EFBIG), a file as its standard input,
// and, for the hanging fixture module, the process call it holds a render
// at (hangAt; 0 holds none) and a signal sent once it has said readyCount
// times that it is there (with no signal, what it says is only counted).
// The fixture that holds a read (holdRead, preloaded) holds the read
// numbered hangAt.
struct RunOptions {
    bool thirdParty = false;
    long long fileSizeLimit = -1;
    bool fixturePipe = false;
    int signal = 0;
    int readyCount = 1;
    int hangAt = 20;
    bool holdRead = false;
    std::string input;
    std::string stdoutPath;  // standard output there instead of captured
    // Set-up of a test's own in the child before the program starts, and
    // what the test does with the fixture's pipe while the program runs
    // (in place of the signal above) and once it has ended.
    std::function<void()> inChild;
    std::function<void(pid_t program, FixtureChannel& ready)> whileRunning;
    std::function<void(FixtureChannel& ready)> afterExit;
};

// Reads what the fixture says until it has said count bytes, or until the
// program has ended; how many.
int awaitReady(FixtureChannel& ready, int count)
{
    char buf[64];
    int got = 0;
    while (got < count) {
        const int n = ready.read(buf, std::min(static_cast<int>(sizeof buf), count - got));
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Runs the program with stdout and stderr captured (neither a terminal).
// Third-party modules' own leaks are not the program's: in the sanitizer
// build the leak check is off for runs that load them.
Outcome runMorvekWith(const std::vector<std::string>& args, const RunOptions& o)
{
    TempDir t;
    const std::string out = o.stdoutPath.empty() ? t / "stdout" : o.stdoutPath, err = t / "stderr";
    const bool fixturePipe = o.fixturePipe || o.signal || o.whileRunning || o.afterExit;
    std::optional<FixtureChannel> ready;
    if (fixturePipe && !ready.emplace(t.path.string()).ok())
        return {-1, "", "the fixture's channel cannot be made"};
    const pid_t pid = fork();
    if (pid == 0) {
        if (fixturePipe) {
            ready->inChild();
            setenv("MORVEK_FIXTURE_HANG_AT", std::to_string(o.hangAt).c_str(), 1);
        }
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        if (!o.input.empty() && !freopen(o.input.c_str(), "r", stdin))
            _exit(127);
        if (o.thirdParty)
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (o.holdRead) {
            setenv("LD_PRELOAD", HOLD_READ_FIXTURE, 1);
            // (Preloaded ahead of the sanitizer's runtime, which then says so.)
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        }
        if (o.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(o.fileSizeLimit), static_cast<rlim_t>(o.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (o.inChild)
            o.inChild();
        execProgram(args);
    }
    int readies = 0;
    if (fixturePipe) {
        ready->started(pid);
        if (o.whileRunning) {
            o.whileRunning(pid, *ready);
        } else if (!o.afterExit) {
            readies = awaitReady(*ready, o.signal ? o.readyCount : INT_MAX);
            if (o.signal && readies == o.readyCount)
                kill(pid, o.signal);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (fixturePipe && o.afterExit)
        o.afterExit(*ready);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            o.stdoutPath.empty() ? slurp(out) : "", slurp(err), readies};
}

Outcome runMorvek(const std::vector<std::string>& args, bool thirdParty = false)
{
    RunOptions o;
    o.thirdParty = thirdParty;
    return runMorvekWith(args, o);
}

// The program's text from what Wine's console shows of it on a terminal:
// Wine draws a Windows program's output again, a character at a time, with
// escapes of its own around each (the cursor hidden and shown again, a
// blank drawn as an erase and a step over it).
std::string wineConsoleText(std::string screen)
{
    for (const auto& [drawn, text] : std::vector<std::pair<std::string, std::string>>{
             {"\x1b[?25l", ""}, {"\x1b[?25h", ""}, {"\x1b[K\x1b[1C", " "}})
        for (size_t at = 0; (at = screen.find(drawn, at)) != std::string::npos; at += text.size())
            screen.replace(at, drawn.size(), text);
    return screen;
}

// Runs the program on a terminal (standard input, output and error all on
// it; standard input from a pipe fed with a file's bytes when one is
// given), and returns its exit code and everything it showed.
Outcome runOnTerminal(const std::vector<std::string>& args, const std::string& pipeFrom = "")
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {-1, "", "forkpty failed"};
    if (pid == 0) {
        if (!pipeFrom.empty()) {
            int p[2];
            if (pipe(p) != 0)
                _exit(127);
            if (fork() == 0) {
                close(p[0]);
                const std::string data = slurp(pipeFrom);
                const ssize_t ignored = write(p[1], data.data(), data.size());
                (void)ignored;
                _exit(0);
            }
            dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
        }
        execProgram(args);
    }
    std::string screen;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        screen.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            kWindows ? wineConsoleText(screen) : screen, ""};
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

// Every type a file comes in, lossy ones too, renders to the samples the
// module gives on the file's decoded samples (the Linux library's: the
// Windows program's are the same, to the bit).
TEST(Render, EachInputTypeGivesTheModulesSamples)
{
    TempDir t;
    const std::vector<float> signal = testSignal(24000, 48000);
    for (const auto& [name, format] : std::vector<std::pair<std::string, int>>{
             {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24}, {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
             {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS}, {"in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
             {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}}) {
        writeAudio(t / name, signal, 2, 48000, format);
        const Outcome r = runMorvek({"render", "--quiet", "--encoding", "float", t / name, t / "out.wav"});
        ASSERT_EQ(r.code, 0) << name << ": " << r.err;
        const Audio decoded = readAudio(t / name);
        EXPECT_TRUE(sameBits(readAudio(t / "out.wav").samples, direct(kMorvek, decoded.samples, 2, 48000))) << name;
    }
}

TEST(Render, MonoInGivesStereoOut)
{
    TempDir t;
    std::vector<float> mono = sweep(30000, 44100, 50, 15000, 0.8).l;
    writeAudio(t / "mono.wav", mono, 1, 44100);
    const Outcome r = runMorvek({"render", "--plugin", kProgramModule, t / "mono.wav", t / "out.wav"});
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
        // 8-bit stays 8-bit, in the signedness the type holds.
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "b.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "b.wav", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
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
    // An 8-bit WAV through the pass-through effect into FLAC: every sample kept.
    TempDir t;
    writeAudio(t / "8bit.wav", testSignal(9000, 22050), 2, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    ASSERT_EQ(runMorvek({"render", "--quiet", "--plugin", kPassThrough, t / "8bit.wav",
                         t / "8bit.flac"}).code, 0);
    EXPECT_TRUE(sameBits(readAudio(t / "8bit.flac").samples, readAudio(t / "8bit.wav").samples));
}

TEST(Render, HostsThirdPartyModules)
{
    SKIP_UNLESS_LOADABLE(kLspStereo);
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
    const Outcome r = runMorvek({"info", kProgramModule});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"effect:      \"Morvek\"", "vendor:      \"Tovelmark\"", "product:     \"Morvek\"",
                             "unique ID:   'D)E\\x11' (0x44294511)", "inputs:      2", "outputs:     2",
                             "flags:       0x10 (can-replacing)", "programs:    1", "parameters:  0",
                             "open:        1", "rate 48 kHz: 1"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    SKIP_UNLESS_LOADABLE(kLspStereo);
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
    EXPECT_EQ(help.out.find('\r'), std::string::npos) << "lines end in LF alone, on Windows too";
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
    EXPECT_NE(help.out.find("6  processing"), std::string::npos);
    const Outcome version = runMorvek({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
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
        {"unknown type", {}, good, t / "out.xyz", 5, t / "out.xyz",
         "unknown output file type '.xyz'; the types that can be written are aif, aiff, au, "},
        // Its header would go to a file of libsndfile's own naming, left behind.
        {"SD2", {}, good, t / "out.sd2", 5, t / "out.sd2", ".sd2 files cannot be written"},
        {"encoding the type cannot hold", {"--encoding", "pcm16"}, good, t / "out.ogg", 2, t / "out.ogg",
         "cannot hold the requested encoding, 16-bit PCM (pcm16); it holds Vorbis, Opus (leave out --encoding)"},
        {"float into FLAC", {"--encoding", "float"}, good, t / "out.flac", 2, t / "out.flac",
         "cannot hold the requested encoding, 32-bit float (float); it holds 8-bit PCM, 16-bit PCM (pcm16), "
         "24-bit PCM (pcm24)"},
        {"output is input", {}, good, good, 2, good, "input file itself"},
        {"output is input by a link", {}, good, t / "link.wav", 2, t / "link.wav", "input file itself"},
        {"module missing", {"--plugin", t / "none.so"}, good, out, 3, t / "none.so", "module not found"},
        {"module not a shared object", {"--plugin", t / "not-a-module.so"}, good, out, 3, t / "not-a-module.so", "cannot be loaded"},
        {"no entry point", {"--plugin", fixture("no_entry")}, good, out, 3, fixture("no_entry"), "no VSTPluginMain"},
        {"entry returns null", {"--plugin", fixture("null_entry")}, good, out, 3, fixture("null_entry"), "returned nothing"},
        {"bad magic", {"--plugin", fixture("bad_magic")}, good, out, 3, fixture("bad_magic"), "wrong magic"},
        {"no inputs", {"--plugin", fixture("no_inputs")}, good, out, 3, fixture("no_inputs"), "no audio inputs"},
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
    const Outcome r = runOnTerminal({"render", "--block", "8", t / "long.wav", t / "out.wav"});
    const std::string& screen = r.out;
    EXPECT_EQ(r.code, 0) << screen;
    EXPECT_NE(screen.find("% "), std::string::npos) << screen;
    EXPECT_NE(screen.find("x real time"), std::string::npos) << screen;
    EXPECT_NE(screen.find("rendered 60.00 s"), std::string::npos) << screen;

    // A batch shows one line for all its files, cleared before each file's
    // summary and at the end.
    fs::create_directories(t / "out");
    writeAudio(t / "short.wav", std::vector<float>(48000 * 5, 0.25f), 1, 48000);
    const Outcome batch = runOnTerminal({"render", "--block", "8", "-j", "2", "--out-dir", t / "out", t / "long.wav",
                                         t / "short.wav"});
    EXPECT_EQ(batch.code, 0) << batch.out;
    EXPECT_NE(batch.out.find(" of 2 files "), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("% "), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("rendered 2 of 2 files"), std::string::npos) << batch.out;

    // Its share is of the audio, not of the files: one at a time, once the
    // long file is done (and before the short one starts), 60 of 65 s.
    const Outcome oneByOne = runOnTerminal({"render", "-j", "1", "--out-dir", t / "out", t / "long.wav",
                                            t / "short.wav"});
    EXPECT_EQ(oneByOne.code, 0) << oneByOne.out;
    EXPECT_NE(oneByOne.out.find("1 of 2 files   92%  1:00.0 / 1:05.0 of audio"), std::string::npos) << oneByOne.out;
}

// ---- the edges of render ----------------------------------------------------

namespace {

// Every name in a folder, hidden ones too.
std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Lines of a program's output. Under qemu-user, a module's crash in the
// scanning child also brings qemu's own report of the signal: that line is
// the emulator's, not the program's.
size_t lines(const std::string& text)
{
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
#ifdef MORVEK_TESTS_EMULATED
    for (size_t at = 0; (at = text.find("qemu: uncaught target signal", at)) != std::string::npos; ++at)
        --n;
#endif
    return n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

// Paths as a user gives them: one that starts with '/' is a path (on Windows
// too, the root of the drive, never an option), names in any script, and
// paths longer than Windows' old limit of 260 characters, for files and a
// batch's folder alike; a message names such a file as it was given.
TEST(Names, InAnyScriptOfAnyLengthOrWithALeadingSlash)
{
    TempDir t;
    std::string deep = t.path.string();
    ASSERT_EQ(deep.front(), '/');
    for (char c = 'a'; deep.size() <= 300; ++c)
        deep += "/" + std::string(40, c);
    fs::create_directories(deep + "/\xe7\x89\x87");  // 片
    const std::string in = deep + "/\xe9\x9f\xb3 \xc3\xbcn\xc3\xaf.wav";  // 音 ünï.wav
    const std::vector<float> samples = testSignal(4800, 48000);
    writeAudio(in, samples, 2, 48000);
    const std::string out = deep + "/\xe5\x87\xba\xe5\x8a\x9b \xc3\xb8.wav";  // 出力 ø.wav
    const Outcome r = runMorvek({"render", "--quiet", in, out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sameBits(readAudio(out).samples, direct(kMorvek, samples, 2, 48000)));
    const Outcome batch = runMorvek({"render", "--quiet", "--out-dir", deep + "/\xe7\x89\x87", in});
    ASSERT_EQ(batch.code, 0) << batch.err;
    EXPECT_EQ(names(deep + "/\xe7\x89\x87"), std::vector<std::string>{fs::path(in).filename().string()});
    const std::string missing = deep + "/\xe7\x84\xa1.wav";  // 無.wav
    const Outcome none = runMorvek({"render", "--quiet", missing, out});
    EXPECT_EQ(none.code, 4);
    EXPECT_EQ(none.err, "morvek: error: " + missing + ": not found\n");
}

// A disk that fills during the last writes, those the encoders make while
// the file is closed among them: exit 5, the old file untouched, nothing new.
TEST(RenderEdges, ADiskThatFillsAtTheEndFailsAndKeepsTheOldFile)
{
    TempDir t;
    const std::string in = t / "in.wav";
    writeAudio(in, testSignal(5 * 48000, 48000), 2, 48000);
    for (const std::string ext : {"wav", "aiff", "caf", "au", "w64", "rf64", "flac", "ogg", "opus"}) {
        const std::string full = t / ("full." + ext), out = t / ("out." + ext);
        ASSERT_EQ(runMorvek({"render", "--quiet", in, full}).code, 0) << ext;
        const long long size = static_cast<long long>(fs::file_size(full));
        std::ofstream(out) << "keep me";
        const std::vector<std::string> before = names(t.path);
        RunOptions o;
        o.fileSizeLimit = size - 1;
        const Outcome r = runMorvekWith({"render", "--quiet", in, out}, o);
        EXPECT_EQ(r.code, 5) << ext << ": " << r.err;
        EXPECT_NE(r.err.find(out + ": write failed"), std::string::npos) << ext << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(slurp(out), "keep me") << ext;
        EXPECT_EQ(names(t.path), before) << ext;
    }
}

// A file cut short, whose header still promises the whole: exit 4, naming
// both counts; also on standard input, from a pipe or a file.
TEST(RenderEdges, TruncatedInputsFailWithBothCounts)
{
    TempDir t;
    for (const auto& [name, format] : std::vector<std::pair<std::string, int>>{
             {"cut.wav", SF_FORMAT_WAV}, {"cut.aiff", SF_FORMAT_AIFF}, {"cut.w64", SF_FORMAT_W64},
             {"cut.au", SF_FORMAT_AU}}) {
        const std::string in = t / name;
        writeAudio(in, testSignal(80000, 8000), 2, 8000, format | SF_FORMAT_PCM_16);
        fs::resize_file(in, fs::file_size(in) / 2);
        const Outcome r = runMorvek({"render", "--quiet", in, t / "out.wav"});
        EXPECT_EQ(r.code, 4) << name << ": " << r.err;
        EXPECT_NE(r.err.find(in + ": truncated: the header says 80000 frames, the file holds "), std::string::npos)
            << name << ": " << r.err;
        EXPECT_FALSE(fs::exists(t / "out.wav")) << name;
        const std::string m = kCommand + " render --quiet - " + t / "out.wav";
        for (const std::string& command : {"cat " + in + " | " + m, m + " < " + in}) {
            std::string said;
            EXPECT_EQ(shell(command, said), 4) << command << ": " << said;
            EXPECT_NE(said.find("standard input: truncated: the header says 80000 frames"), std::string::npos)
                << command << ": " << said;
            EXPECT_FALSE(fs::exists(t / "out.wav")) << command;
        }
    }
}

// Interrupted by a signal: the shell's status for it, one line saying so,
// and nothing left beside OUTPUT; a module that crashes mid-render leaves
// nothing either.
TEST(RenderEdges, ASignalOrACrashLeavesNothingBehind)
{
    TempDir t;
    const std::string in = t / "in.wav", out = t / "out.wav";
    writeAudio(in, testSignal(3 * 48000, 48000), 2, 48000);
    std::ofstream(out) << "keep me";
    const std::vector<std::string> before = names(t.path);
    // (Windows has Ctrl-C alone of these: the others are POSIX's signals.)
    std::vector<std::pair<int, int>> signals = {{SIGINT, 130}};
    if (!kWindows)
        signals.insert(signals.end(), {{SIGTERM, 143}, {SIGHUP, 129}, {SIGPIPE, 141}});
    for (const auto& [sig, code] : signals) {
        RunOptions o;
        o.signal = sig;
        const Outcome r =
            runMorvekWith({"render", "--quiet", "--block", "64", "--plugin", fixture("hang_midway"), in, out}, o);
        EXPECT_EQ(r.code, code) << strsignal(sig) << ": " << r.err;
        EXPECT_NE(r.err.find("interrupted by"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("rendering " + out), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(names(t.path), before) << strsignal(sig);
        EXPECT_EQ(slurp(out), "keep me");
    }
    const Outcome crash = runMorvek({"render", "--quiet", "--block", "64", "--plugin", fixture("crash_midway"), in, out});
    EXPECT_NE(crash.code, 0);
    if (!kSanitized) {
        EXPECT_EQ(crash.code, kCrashStatus) << crash.err;
        EXPECT_NE(crash.err.find("crashed while rendering"), std::string::npos) << crash.err;
    }
    EXPECT_EQ(names(t.path), before);
    EXPECT_EQ(slurp(out), "keep me");
}

// A module that calls exit() (its status 0) has failed the render.
TEST(RenderEdges, AModuleThatEndsTheProgramIsAFailure)
{
    TempDir t;
    const std::string in = t / "in.wav", out = t / "out.wav";
    writeAudio(in, testSignal(48000, 48000), 2, 48000);
    const std::vector<std::string> before = names(t.path);
    for (const std::string variant : {"exit_at_load", "exit_in_entry", "exit_midway"}) {
        const Outcome r = runMorvek({"render", "--quiet", "--block", "64", "--plugin", fixture(variant), in, out});
        EXPECT_EQ(r.code, 3) << variant << ": " << r.err;
        EXPECT_NE(r.err.find(fixture(variant) + ": the module ended the program"), std::string::npos)
            << variant << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(names(t.path), before) << variant;
    }
}

// Integer output: the sample k / 2^(bits-1) is written as k, values between
// are rounded to the nearest step (ties to even) and clipped to the range;
// so a 16- or 24-bit file comes back unchanged through a pass-through
// effect. Dither is off unless asked for, and repeats when it is on.
TEST(RenderEdges, IntegerOutputIsRoundedToTheNearestStep)
{
    TempDir t;
    for (int bits : {16, 24}) {
        const double scale = std::ldexp(1.0, bits - 1);
        std::vector<double> lsb;
        for (double k : {0.0, 1.0, -1.0, 10.0, -99.0, 1000.0, -1000.0, 2.0, -3.0})
            for (double off : {0.0, 0.25, -0.25, 0.5, -0.5, 0.75, -0.75})
                lsb.push_back(k + off);
        for (double full : {scale, -scale, scale - 1, 1.5 * scale, -1.5 * scale, scale - 0.5, -scale - 1})
            lsb.push_back(full);
        std::vector<float> in;
        std::vector<long> want;
        for (double v : lsb) {
            const float x = static_cast<float>(v / scale);
            ASSERT_EQ(static_cast<double>(x) * scale, v) << "not exact as a float";
            in.push_back(x);
            in.push_back(-x);
            for (double w : {v, -v})
                want.push_back(static_cast<long>(std::min(scale - 1, std::max(-scale, std::nearbyint(w)))));
        }
        writeAudio(t / "in.wav", in, 2, 48000);
        const std::string out = t / "out.wav";
        const Outcome r = runMorvek({"render", "--quiet", "--plugin", kPassThrough, "--encoding",
                                     bits == 16 ? "pcm16" : "pcm24", t / "in.wav", out});
        ASSERT_EQ(r.code, 0) << r.err;
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> got(in.size());
        sf_readf_int(f, got.data(), info.frames);
        sf_close(f);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i] >> (32 - bits), want[i]) << bits << " bits, " << (i % 2 ? -lsb[i / 2] : lsb[i / 2])
                                                      << " LSB";

        // A file of that encoding, through the pass-through effect: unchanged.
        std::vector<int> ints(2 * 20000);
        Rng rng(static_cast<uint64_t>(bits));
        for (int& v : ints)
            v = static_cast<int>(rng.next() & 0xFFFFFFFFu) & ~((1 << (32 - bits)) - 1);
        SF_INFO w{};
        w.samplerate = 44100;
        w.channels = 2;
        w.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
        SNDFILE* g = sf_open((t / "ints.wav").c_str(), SFM_WRITE, &w);
        ASSERT_NE(g, nullptr);
        sf_writef_int(g, ints.data(), 20000);
        sf_close(g);
        ASSERT_EQ(runMorvek({"render", "--quiet", "--plugin", kPassThrough, t / "ints.wav", t / "back.wav"}).code, 0);
        SF_INFO b{};
        SNDFILE* h = sf_open((t / "back.wav").c_str(), SFM_READ, &b);
        ASSERT_NE(h, nullptr);
        std::vector<int> back(ints.size());
        sf_readf_int(h, back.data(), b.frames);
        sf_close(h);
        EXPECT_EQ(b.format, w.format);
        EXPECT_TRUE(back == ints) << bits << " bits";
    }

    // TPDF dither: the same file twice, within one step of the plain render.
    std::vector<float> quiet;
    for (int i = 0; i < 20000; ++i)
        quiet.push_back(static_cast<float>(0.001 * std::sin(0.01 * i)));
    writeAudio(t / "quiet.wav", std::vector<float>(), 2, 48000);
    std::vector<float> stereo;
    for (float v : quiet) {
        stereo.push_back(v);
        stereo.push_back(-v);
    }
    writeAudio(t / "quiet.wav", stereo, 2, 48000);
    for (const char* name : {"d1.wav", "d2.wav"})
        ASSERT_EQ(runMorvek({"render", "--quiet", "--plugin", kPassThrough, "--encoding", "pcm16", "--dither",
                             "tpdf", t / "quiet.wav", t / name}).code, 0);
    ASSERT_EQ(runMorvek({"render", "--quiet", "--plugin", kPassThrough, "--encoding", "pcm16", t / "quiet.wav",
                         t / "plain.wav"}).code, 0);
    EXPECT_EQ(slurp(t / "d1.wav"), slurp(t / "d2.wav"));
    EXPECT_NE(slurp(t / "d1.wav"), slurp(t / "plain.wav"));
    const Audio d = readAudio(t / "d1.wav"), p = readAudio(t / "plain.wav");
    for (size_t i = 0; i < d.samples.size(); ++i)
        ASSERT_LE(std::fabs(d.samples[i] - p.samples[i]) * 32768.0f, 1.0f) << i;
}

// Replacing OUTPUT keeps its permissions, and a link to it stays a link,
// its target replaced.
TEST(RenderEdges, ReplacingKeepsTheModeAndWritesThroughALink)
{
    SKIP_ON_WINDOWS("file modes and symbolic links are POSIX's");
    TempDir t;
    const std::string in = t / "in.wav";
    writeAudio(in, testSignal(4800, 48000), 2, 48000);
    for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_read |
                                                                              fs::perms::group_read |
                                                                              fs::perms::others_read}) {
        const std::string out = t / "out.wav";
        std::ofstream(out) << "old";
        fs::permissions(out, mode);
        ASSERT_EQ(runMorvek({"render", "--quiet", in, out}).code, 0);
        EXPECT_EQ(fs::status(out).permissions(), mode);
        EXPECT_EQ(readAudio(out).frames(), 4800);
        fs::permissions(out, fs::perms::owner_all);
        fs::remove(out);
    }
    fs::create_directory(t / "elsewhere");
    std::ofstream(t / "elsewhere/real.wav") << "old";
    fs::create_symlink(t / "elsewhere/real.wav", t / "link.wav");
    ASSERT_EQ(runMorvek({"render", "--quiet", in, t / "link.wav"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(t / "link.wav"));
    EXPECT_EQ(readAudio(t / "elsewhere/real.wav").frames(), 4800);
    EXPECT_EQ(names(t / "elsewhere"), std::vector<std::string>{"real.wav"});
}

// Whether standard error is a terminal changes neither the exit code nor
// what can be read: a pipe as INPUT renders on a terminal too.
TEST(RenderEdges, TheTerminalChangesNothing)
{
    TempDir t;
    writeAudio(t / "in.wav", testSignal(4800, 48000), 2, 48000);
    const std::vector<std::string> bad = {"render", t / "missing.wav", t / "out.xyz"};
    EXPECT_EQ(runOnTerminal(bad).code, runMorvek(bad).code);
    // (Windows has no /dev/stdin: "-" names standard input there.)
    const Outcome piped = runOnTerminal({"render", kWindows ? "-" : "/dev/stdin", t / "out.wav"}, t / "in.wav");
    EXPECT_EQ(piped.code, 0) << piped.out;
    EXPECT_EQ(readAudio(t / "out.wav").frames(), 4800);
}

// An MP3 into a WAV file takes the nearest encoding WAV holds: 16-bit PCM.
TEST(RenderEdges, Mp3IntoWavIs16BitPcm)
{
    TempDir t;
    const std::string mp3 = t / "in.mp3";
    writeAudio(mp3, testSignal(48000, 48000), 2, 48000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const Outcome r = runMorvek({"render", "--quiet", mp3, t / "out.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readAudio(t / "out.wav").info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(r.err, "");
}

namespace {

// An MP3 from libsndfile's encoder, at a constant or a variable bit rate.
// Into a file it starts with an info frame (Xing or Info, with the encoder's
// delay and padding) that states its frames; through a pipe, which cannot
// seek back to write one, it has none, as the files of many encoders and
// every stream.
void writeMp3(const std::string& path, const std::vector<float>& interleaved, int rate, int bitrateMode,
              bool infoFrame)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    int p[2] = {-1, -1};
    if (!infoFrame) {
        ASSERT_EQ(pipe(p), 0);
    }
    SNDFILE* f = infoFrame ? sf_open(path.c_str(), SFM_WRITE, &info) : sf_open_fd(p[1], SFM_WRITE, &info, SF_TRUE);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::thread drain;
    if (!infoFrame)
        drain = std::thread([&] {
            std::ofstream out(path, std::ios::binary);
            char buf[4096];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                out.write(buf, n);
            close(p[0]);
        });
    sf_command(f, SFC_SET_BITRATE_MODE, &bitrateMode, sizeof bitrateMode);
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / 2));
    sf_close(f);
    if (drain.joinable())
        drain.join();
}

bool hasInfoFrame(const std::string& path)
{
    const std::string bytes = slurp(path);
    return bytes.find("Xing") != std::string::npos || bytes.find("Info") != std::string::npos;
}

// What libsndfile says of a file as it reads its header.
std::string headerLog(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return "";
    std::vector<char> log(16384, '\0');
    sf_command(f, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    sf_close(f);
    return log.data();
}

}  // namespace

// An MP3 is as long as its frames: as an info frame states, or without one
// every frame it holds (the decoder's own figure then being an estimate from
// the first frame's bit rate, too high for the constant one here and far
// too low for the variable one). Whole files render whole, from a path and
// from a pipe, and a dry run says the same length.
TEST(RenderEdges, Mp3sRenderWholeWithOrWithoutAnInfoFrame)
{
    TempDir t;
    constexpr long long kFrames = 88200;
    struct Fixture {
        const char* name;
        int rate, mode;
        bool infoFrame;
    } fixtures[] = {
        {"cbr-info.mp3", 44100, SF_BITRATE_MODE_CONSTANT, true},
        {"vbr-info.mp3", 48000, SF_BITRATE_MODE_VARIABLE, true},
        {"cbr.mp3", 44100, SF_BITRATE_MODE_CONSTANT, false},
        {"vbr.mp3", 48000, SF_BITRATE_MODE_VARIABLE, false},
    };
    for (const Fixture& f : fixtures) {
        const std::string in = t / f.name;
        writeMp3(in, testSignal(kFrames, f.rate), f.rate, f.mode, f.infoFrame);
        ASSERT_EQ(hasInfoFrame(in), f.infoFrame) << f.name;
        const Outcome r = runMorvek({"render", "--quiet", in, t / "out.wav"});
        ASSERT_EQ(r.code, 0) << f.name << ": " << r.err;
        const long long frames = readAudio(t / "out.wav").frames();
        if (f.infoFrame) {
            EXPECT_EQ(frames, kFrames) << f.name << ": the encoder's delay and padding are taken off";
        } else {
            // Whole frames of 1152, the encoder's delay and padding in them.
            EXPECT_EQ(frames % 1152, 0) << f.name << ": " << frames;
            EXPECT_GE(frames, kFrames) << f.name;
            EXPECT_LT(frames, kFrames + 3 * 1152) << f.name;
        }
        std::string out;
        EXPECT_EQ(shell("cat " + in + " | " + kCommand + " render --quiet - " + t / "piped.wav", out), 0)
            << f.name << ": " << out;
        EXPECT_EQ(readAudio(t / "piped.wav").frames(), frames) << f.name;
        char says[64];
        std::snprintf(says, sizeof says, "would render %.2f s at %d Hz", static_cast<double>(frames) / f.rate, f.rate);
        const Outcome dry = runMorvek({"render", "--dry-run", in, t / "out.wav"});
        EXPECT_EQ(dry.code, 0) << f.name << ": " << dry.err;
        EXPECT_NE(dry.out.find(says), std::string::npos) << f.name << ": " << dry.out;
    }
}

// A dry run makes every check of the input that a render makes, and refuses
// what the render refuses, in the same words: an MP3 whose info frame
// promises more than it holds, one cut inside a frame, a non-finite sample,
// a WAV cut short.
TEST(RenderEdges, ADryRunRefusesWhatTheRenderRefuses)
{
    TempDir t;
    // At 48 kHz and 128 kbps every frame is 384 bytes.
    writeMp3(t / "with-info.mp3", testSignal(48000, 48000), 48000, SF_BITRATE_MODE_CONSTANT, true);
    writeMp3(t / "without.mp3", testSignal(48000, 48000), 48000, SF_BITRATE_MODE_CONSTANT, false);
    for (const char* name : {"with-info.mp3", "without.mp3"})
        ASSERT_EQ(fs::file_size(t / name) % 384, 0u) << name;
    fs::resize_file(t / "with-info.mp3", 384 * 40);
    fs::resize_file(t / "without.mp3", 384 * 40 + 100);
    std::vector<float> withNan = testSignal(4800, 48000);
    withNan[2 * 3000] = INFINITY;
    writeAudio(t / "inf.wav", withNan, 2, 48000);
    writeAudio(t / "cut.wav", testSignal(8000, 8000), 2, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::resize_file(t / "cut.wav", fs::file_size(t / "cut.wav") / 2);
    const std::pair<std::string, std::string> cases[] = {
        {"with-info.mp3", "with-info.mp3: truncated: the header says 48000 frames, the file holds "},
        {"without.mp3", "without.mp3: cannot be decoded to its end: the MP3 data is cut short or damaged"},
        {"inf.wav", "inf.wav: non-finite sample (inf) at frame 3000"},
        {"cut.wav", "cut.wav: truncated: the header says 8000 frames"},
    };
    for (const auto& [name, says] : cases) {
        const Outcome render = runMorvek({"render", "--quiet", t / name, t / "out.wav"});
        const Outcome dry = runMorvek({"render", "--dry-run", t / name, t / "out.wav"});
        EXPECT_EQ(render.code, 4) << name << ": " << render.err;
        EXPECT_NE(render.err.find(says), std::string::npos) << name << ": " << render.err;
        EXPECT_EQ(dry.code, 4) << name << ": " << dry.out;
        EXPECT_EQ(dry.err, render.err) << name;
        EXPECT_FALSE(fs::exists(t / "out.wav")) << name;
    }
}

// A rate the module refuses (answering 0 to it, 1 to the rates it takes)
// is found by a dry run as by the render, before anything is written; a
// module that answers 0 to every rate, as many do, is taken at its word.
TEST(RenderEdges, ARateTheModuleRefusesIsFoundByADryRun)
{
    TempDir t;
    writeAudio(t / "low.wav", testSignal(4000, 4000), 2, 4000);
    writeAudio(t / "high.wav", testSignal(4000, 44100), 2, 44100);
    const std::string refuses = fixture("refuses_low_rates");
    for (const char* mode : {"--quiet", "--dry-run"}) {
        const Outcome r = runMorvek({"render", mode, "--plugin", refuses, t / "low.wav", t / "out.wav"});
        EXPECT_EQ(r.code, 3) << mode << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(refuses + ": the effect refuses the sample rate of 4000 Hz (it takes 48000 Hz)"),
                  std::string::npos) << mode << ": " << r.err;
        EXPECT_FALSE(fs::exists(t / "out.wav")) << mode;
        const Outcome taken = runMorvek({"render", mode, "--plugin", refuses, t / "high.wav", t / "out.wav"});
        EXPECT_EQ(taken.code, 0) << mode << ": " << taken.err;
        const Outcome silent = runMorvek({"render", mode, "--plugin", kPassThrough, t / "low.wav", t / "out.wav"});
        EXPECT_EQ(silent.code, 0) << mode << ": " << silent.err;
        fs::remove(t / "out.wav");
    }
}

// MP3 output, named by the extension or by --format: by default at a
// variable bit rate of quality 2, or at a constant bit rate (--bitrate) or
// another quality (--quality). Decoded, it is the render: as long, the
// encoder's delay taken off, and close to it sample for sample. A bit rate,
// an encoding or a sample rate an MP3 cannot have is refused, naming those
// it can, and --bitrate for another type is refused.
TEST(Render, WritesMp3)
{
    TempDir t;
    // Two tones well inside the encoder's band, through the pass-through effect.
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> tones;
    for (int i = 0; i < 48000; ++i) {
        tones.push_back(static_cast<float>(0.4 * std::sin(2 * kPi * 440 * i / 48000)));
        tones.push_back(static_cast<float>(0.3 * std::sin(2 * kPi * 1000 * i / 48000)));
    }
    writeAudio(t / "in.wav", tones, 2, 48000);
    struct Case {
        std::vector<std::string> args;
        std::string output, mode;
    } cases[] = {
        {{}, "default.mp3", "variable"},
        {{"--bitrate", "128"}, "cbr.mp3", "constant"},
        {{"--quality", "0", "--format", "mp3"}, "best.audio", "variable"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "--quiet", "--plugin", kPassThrough};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(t / "in.wav");
        args.push_back(t / c.output);
        const Outcome r = runMorvek(args);
        ASSERT_EQ(r.code, 0) << c.output << ": " << r.err;
        const Audio a = readAudio(t / c.output);
        EXPECT_EQ(a.info.format, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III) << c.output;
        EXPECT_EQ(a.info.samplerate, 48000);
        ASSERT_EQ(a.frames(), 48000) << c.output;
        double error = 0, signal = 0;
        for (size_t i = 0; i < tones.size(); ++i) {
            error += (a.samples[i] - tones[i]) * (a.samples[i] - tones[i]);
            signal += tones[i] * tones[i];
        }
        EXPECT_LT(error, signal / 100) << c.output << ": the decoded file is not the render";
        EXPECT_NE(headerLog(t / c.output).find("bitrate mode   : " + c.mode), std::string::npos) << c.output;
    }
    EXPECT_NE(headerLog(t / "cbr.mp3").find("bitrate        : 128 kbps"), std::string::npos);
    std::string out;
    ASSERT_EQ(shell(kCommand + " render --quiet " + t / "in.wav" + " - --format mp3 > " + t / "piped.mp3", out), 0)
        << out;
    EXPECT_EQ(readAudio(t / "piped.mp3").frames(), 48000);

    // The bit rates at each end of the three MPEG versions' ranges.
    for (const auto& [rate, kbps] : std::vector<std::pair<int, int>>{
             {48000, 32}, {44100, 320}, {22050, 8}, {24000, 160}, {8000, 8}, {12000, 64}}) {
        const std::string in = t / ("at" + std::to_string(rate) + ".wav"), mp3 = t / "rate.mp3";
        writeAudio(in, testSignal(static_cast<size_t>(rate / 5), rate), 2, rate);
        const Outcome r = runMorvek({"render", "--quiet", "--bitrate", std::to_string(kbps), in, mp3});
        ASSERT_EQ(r.code, 0) << rate << " Hz, " << kbps << " kbps: " << r.err;
        EXPECT_NE(headerLog(mp3).find("bitrate        : " + std::to_string(kbps) + " kbps"), std::string::npos)
            << rate << " Hz, " << kbps << " kbps:\n" << headerLog(mp3);
    }

    writeAudio(t / "96k.wav", testSignal(9600, 96000), 2, 96000);
    struct Refusal {
        std::vector<std::string> args;
        std::string input, output;
        int code;
        std::string says;
    } refusals[] = {
        {{"--bitrate", "300"}, "in.wav", "x.mp3", 2,
         "x.mp3: --bitrate 300: an MP3 at 48000 Hz is 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 "
         "kbps"},
        {{"--bitrate", "128"}, "in.wav", "x.wav", 2, "x.wav: --bitrate is for MP3 output only"},
        {{"--quality", "4"}, "in.wav", "x.flac", 2, "x.flac: --quality is for MP3 output only"},
        {{"--encoding", "pcm16"}, "in.wav", "x.mp3", 2, "it holds MPEG Layer III (leave out --encoding)"},
        {{}, "96k.wav", "x.mp3", 5, "x.mp3: an MP3 cannot hold 96000 Hz; it holds 8000, 11025, 12000, 16000, 22050, "
                                    "24000, 32000, 44100, 48000 Hz"},
    };
    for (const Refusal& c : refusals) {
        for (const char* dry : {"--quiet", "--dry-run"}) {
            std::vector<std::string> args = {"render", dry};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(t / c.input);
            args.push_back(t / c.output);
            const Outcome r = runMorvek(args);
            EXPECT_EQ(r.code, c.code) << c.says << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(lines(r.err), 1u) << r.err;
            EXPECT_FALSE(fs::exists(t / c.output)) << c.output;
        }
    }
}

// Every failure is one line with the current reason: control characters in
// a name are escaped, decoders' notes are kept out, a folder as OUTPUT is
// called one, a non-finite input sample is the input's fault, and a summary
// that cannot be written fails.
TEST(RenderEdges, MessagesAreOneLineAndSayWhatIsWrong)
{
    TempDir t;
    const std::string good = t / "good.wav";
    writeAudio(good, testSignal(4800, 48000), 2, 48000);
    std::vector<float> withNan = testSignal(4800, 48000);
    withNan[2 * 100 + 1] = NAN;
    writeAudio(t / "nan.wav", withNan, 2, 48000);
    fs::create_directory(t / "folder");
    // An MP3 with its middle overwritten, and one that is noise from the start.
    writeAudio(t / "whole.mp3", testSignal(96000, 48000), 2, 48000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    std::string bytes = slurp(t / "whole.mp3");
    for (size_t i = bytes.size() / 3; i < bytes.size() / 2; ++i)
        bytes[i] = static_cast<char>(i * 7919);
    std::ofstream(t / "damaged.mp3", std::ios::binary) << bytes;
    std::string noise(5000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(t / "noise.mp3", std::ios::binary) << "ID3\x03" << noise;

    struct Case {
        std::string what, input, output;
        int code;
        std::string says;
    };
    const std::string oddName = t / "odd\nname\x1b.wav";
    const std::vector<Case> cases = {
        // (No Windows file name holds control characters: there the name is refused for what it is.)
        {"control characters", oddName, t / "out.wav", 4, t / ("odd\\nname\\x1b.wav: " + std::string(kWindows ? "" : "not found"))},
        {"a folder as OUTPUT", good, t / "folder", 5, t / "folder: is a folder"},
        {"NaN in the input", t / "nan.wav", t / "out.wav", 4, "nan.wav: non-finite sample (nan) at frame 100"},
        {"an MP3 of noise", t / "noise.mp3", t / "out.wav", 4, "noise.mp3: not an audio file"},
    };
    for (const Case& c : cases) {
        const Outcome r = runMorvek({"render", "--quiet", c.input, c.output});
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("does not exist or is not a regular file"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.what << ": " << r.err;
    }
    const Outcome damaged = runMorvek({"render", "--quiet", t / "damaged.mp3", t / "out.wav"});
    EXPECT_EQ(damaged.err.find("Note"), std::string::npos) << damaged.err;
    EXPECT_EQ(damaged.err.find("Warning"), std::string::npos) << damaged.err;
    EXPECT_LE(lines(damaged.err), 1u) << damaged.err;

    RunOptions full;
    full.stdoutPath = "/dev/full";
    const Outcome r = runMorvekWith({"render", "--quiet", good, t / "out.wav"}, full);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("standard output: cannot be written"), std::string::npos) << r.err;
}

// Hostile modules: a crash, a hang or exit() while scanning is one line and
// exit 3, the program still standing; a descriptor too short or full of
// garbage is refused before use; a name without a terminator is cut.
TEST(RenderEdges, HostileModulesAreReportedNotObeyed)
{
    struct Case {
        std::string variant;
        std::string says;
    };
    const std::vector<Case> info = {
        {"crash_in_entry", kCrashedWith},
        {"hang_in_open", "did not answer within 10 s while opening it"},
        {"exit_in_entry", "the module ended the program"},
        {"exit_at_load", "the module ended the program"},
        {"short_descriptor", "the descriptor is too short or cannot be read"},
        {"garbage_descriptor", "points outside any loaded code"},
    };
    for (const Case& c : info) {
        const Outcome r = runMorvek({"info", fixture(c.variant)});
        if (kSanitized && c.variant == "crash_in_entry") {
            // The sanitizers catch the crash first and report it their way.
            EXPECT_NE(r.code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 3) << c.variant << ": " << r.err;
        EXPECT_NE(r.err.find(fixture(c.variant) + ": "), std::string::npos) << c.variant << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.variant << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.variant << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.variant;
    }
    const Outcome crash = runMorvek({"info", fixture("crash_in_entry")});
    if (!kSanitized) {
        EXPECT_NE(crash.err.find(kCrashedWith + " while calling its entry point"), std::string::npos)
            << crash.err;
    }

    TempDir t;
    writeAudio(t / "in.wav", testSignal(4800, 48000), 2, 48000);
    for (const std::string variant : {"short_descriptor", "garbage_descriptor"}) {
        const Outcome r = runMorvek({"render", "--quiet", "--plugin", fixture(variant), t / "in.wav", t / "out.wav"});
        EXPECT_EQ(r.code, 3) << variant << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    const std::string name(600, 'A');
    const Outcome scanned = runMorvek({"info", fixture("long_name")});
    EXPECT_EQ(scanned.code, 0) << scanned.err;
    EXPECT_NE(scanned.out.find("effect:      \"" + name + "\"\n"), std::string::npos) << scanned.out;
    const Outcome rendered =
        runMorvek({"render", "--quiet", "--plugin", fixture("long_name"), t / "in.wav", t / "out.wav"});
    EXPECT_EQ(rendered.code, 0) << rendered.err;
    EXPECT_NE(rendered.out.find("through \"" + name + "\""), std::string::npos) << rendered.out;
}

// analyze interrupted at any point leaves nothing: no folder, no file. The
// effect holds the analysis at its first block, part-way and near its end.
TEST(RenderEdges, AnInterruptedAnalysisLeavesNothing)
{
    TempDir t;
    RunOptions counted;
    counted.fixturePipe = true;
    counted.hangAt = 0;
    const Outcome whole = runMorvekWith({"analyze", "--plugin", fixture("hang_midway"), "--out", t / "whole"}, counted);
    ASSERT_EQ(whole.code, 0) << whole.err;
    fs::remove_all(t / "whole");
    const int blocks = whole.readies;
    ASSERT_GT(blocks, 10);
    for (int at : {1, blocks / 2, blocks}) {
        RunOptions o;
        o.signal = kEnd;
        o.hangAt = at;
        const Outcome r = runMorvekWith({"analyze", "--plugin", fixture("hang_midway"), "--out", t / "an"}, o);
        EXPECT_EQ(r.code, kEndStatus) << "block " << at << ": " << r.err;
        EXPECT_NE(r.err.find("interrupted by " + kEndName + " while analysing into " + t / "an"), std::string::npos)
            << r.err;
        EXPECT_TRUE(names(t.path).empty()) << "block " << at << ": " << names(t.path).front();
    }
}

// A signal while an MP3 is being read (the decoder's notes silenced, by
// standard error pointed elsewhere) still has its line said, as the
// progress has, and leaves nothing: the read is held there, in the render's
// reading thread and in a dry run's.
TEST(RenderEdges, ASignalWhileAnMp3IsReadIsStillSaid)
{
    SKIP_ON_WINDOWS("a library preloaded into the program (here to hold a read) is Linux's");
    TempDir t;
    writeAudio(t / "in.wav", testSignal(3 * 48000, 48000), 2, 48000);
    const Outcome made = runMorvek({"render", "--quiet", "--plugin", kPassThrough, t / "in.wav", t / "in.mp3"});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const bool dry : {false, true}) {
        RunOptions o;
        o.holdRead = true;
        o.hangAt = 2;  // the first chunk passed, the second being read
        o.signal = SIGTERM;
        std::vector<std::string> args = {"render", "--plugin", kPassThrough, t / "in.mp3", t / "out.wav"};
        if (dry)
            args.insert(args.begin() + 1, "--dry-run");
        const Outcome r = runMorvekWith(args, o);
        EXPECT_EQ(r.code, 143) << dry << ": " << r.err;
        EXPECT_NE(r.err.find("morvek: error: interrupted by SIGTERM while rendering " + t / "out.wav" +
                             "; nothing was written"), std::string::npos) << dry << ": " << r.err;
        EXPECT_EQ(names(t.path), (std::vector<std::string>{"in.mp3", "in.wav"}));
    }
}

// The names of the files the inotify watch has seen appear by event (a
// rename into the folder, a creation), and whether any appeared as a folder.
struct Appeared {
    std::vector<std::string> moved, created;
};
Appeared readEvents(int watch)
{
    Appeared a;
    alignas(inotify_event) char buf[16384];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0)
                ((e->mask & IN_MOVED_TO) ? a.moved : a.created).push_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    return a;
}

// analyze's seven files appear together. A folder that did not exist
// appears only by a rename, whole: nothing is ever made under its name
// before. Into a folder that exists, a signal sent the moment the first of
// the seven is named (the watch says so) leaves all seven new, none old.
TEST(RenderEdges, AnAnalysisAppearsWhole)
{
    TempDir t;
    const std::vector<std::string> seven = {"harmonics.csv", "harmonics.svg", "levels.csv", "levels.svg",
                                            "response.csv", "response.svg", "summary.txt"};
    {
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, t.path.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        const Outcome r = runMorvek({"analyze", "--plugin", kPassThrough, "--out", t / "new"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Appeared a = readEvents(watch);
        close(watch);
        EXPECT_EQ(std::count(a.created.begin(), a.created.end(), "new"), 0) << "made before it was filled";
        EXPECT_EQ(a.moved, (std::vector<std::string>{"new"}));
        EXPECT_EQ(names(t / "new"), seven);
        EXPECT_EQ(names(t.path), (std::vector<std::string>{"new"}));
    }

    const std::string dir = t / "there";
    fs::create_directories(dir);
    for (const std::string& name : seven)
        std::ofstream(dir + "/" + name) << "old\n";
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
    int alive[2];  // at its end once the program has ended
    ASSERT_EQ(pipe(alive), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(alive[0]);
        if (!freopen("/dev/null", "w", stdout) || !freopen((t / "stderr").c_str(), "w", stderr))
            _exit(127);
        execProgram({"analyze", "--plugin", kPassThrough, "--out", dir});
    }
    close(alive[1]);
    for (bool sent = false; !sent;) {
        pollfd fds[] = {{watch, POLLIN, 0}, {alive[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[0].revents & POLLIN) {
            char buf[4096];
            if (read(watch, buf, sizeof buf) > 0) {
                kill(pid, kEnd);
                sent = true;
            }
        } else if (fds[1].revents) {
            break;  // it ended before naming any
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(watch);
    close(alive[0]);
    const std::string err = slurp(t / "stderr");
    for (const std::string& name : seven)
        EXPECT_NE(slurp(dir + "/" + name), "old\n") << name << " kept while others were replaced: " << err;
    EXPECT_EQ(names(dir), seven) << err;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kEndStatus) {
        EXPECT_NE(err.find("; 7 files had been written"), std::string::npos) << err;
    }
}

// ---- batches: many inputs into a folder ------------------------------------

// Each file of a batch is what rendering it alone gives, bit for bit, however
// many run at once; a broken file among good ones fails alone and leaves
// nothing, and the batch's exit code is its class.
TEST(Batch, RendersTheGoodFilesAndReportsTheBrokenOne)
{
    TempDir t;
    fs::create_directories(t / "in");
    fs::create_directories(t / "alone");
    const std::vector<std::string> good = {"a.wav", "b.aiff", "c.flac"};
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_16};
    for (size_t k = 0; k < good.size(); ++k) {
        writeAudio(t / ("in/" + good[k]), testSignal(20000 + 3000 * k, 44100), 2, 44100, formats[k]);
        const Outcome alone = runMorvek({"render", "--quiet", t / ("in/" + good[k]), t / ("alone/" + good[k])});
        ASSERT_EQ(alone.code, 0) << alone.err;
    }
    std::ofstream(t / "in/broken.wav") << "not audio";
    for (const char* jobs : {"1", "4"}) {
        const std::string dir = t / (std::string("out") + jobs);
        fs::create_directories(dir);
        const Outcome r = runMorvek({"render", "--quiet", "-j", jobs, "--out-dir", dir, t / "in/a.wav",
                                     t / "in/broken.wav", t / "in/b.aiff", t / "in/c.flac"});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(names(dir), (std::vector<std::string>{"a.wav", "b.aiff", "c.flac"}));
        // The same type and samples (a float WAV's peak chunk carries the
        // time it was written, so the files' bytes may differ there).
        for (const std::string& name : good) {
            const Audio batch = readAudio(dir + "/" + name), alone = readAudio(t / ("alone/" + name));
            EXPECT_EQ(batch.info.format, alone.info.format) << name;
            EXPECT_TRUE(sameBits(batch.samples, alone.samples)) << jobs << " jobs: " << name;
        }
        for (const std::string& name : good)
            EXPECT_NE(r.out.find(dir + "/" + name + ": rendered "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("rendered 3 of 4 files"), std::string::npos) << r.out;
        // The failure on one line as it happens, and again at the end.
        const std::string failure = "morvek: error: " + t / "in/broken.wav" + ": not an audio file";
        EXPECT_EQ(lines(r.err), 2u) << r.err;
        EXPECT_EQ(r.err.rfind(failure), r.err.find('\n') + 1) << r.err;
    }
}

// Two inputs that would be written under one name are refused before
// anything is written; so are standard input and a missing folder.
TEST(Batch, RefusesWhatCannotBeWrittenBeforeWritingAnything)
{
    TempDir t;
    for (const char* d : {"x", "y", "out"})
        fs::create_directories(t / d);
    writeAudio(t / "x/song.wav", testSignal(4000, 48000), 2, 48000);
    writeAudio(t / "y/song.flac", testSignal(4000, 48000), 2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeAudio(t / "first.wav", testSignal(4000, 48000), 2, 48000);
    writeAudio(t / "take.bwf", testSignal(4000, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"--format", "wav", t / "first.wav", t / "x/song.wav", t / "y/song.flac"}, 2,
         t / "x/song.wav" + " and " + t / "y/song.flac" + " would both be written there"},
        {{t / "first.wav", "-"}, 2, "standard input cannot be rendered into a folder"},
        {{"--format", "xyz", t / "first.wav"}, 5, "unknown output file type"},
        // A type read but not written, named by the input's extension.
        {{t / "first.wav", t / "take.bwf"}, 5,
         t / "out/take.bwf" + ": unknown output file type '.bwf'; the types that can be written are aif, aiff, "},
        {{t / "first.wav", t / "take.bwf"}, 5, "; give --format to write the batch as one of them"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "--quiet", "--out-dir", t / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = runMorvek(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(names(t / "out").empty()) << c.says;
    }
    const Outcome missing = runMorvek({"render", "--out-dir", t / "nowhere", t / "first.wav"});
    EXPECT_EQ(missing.code, 5) << missing.err;
    EXPECT_NE(missing.err.find(t / "nowhere" + ": the folder does not exist"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(t / "nowhere"));
    const Outcome file = runMorvek({"render", "--out-dir", t / "first.wav", t / "x/song.wav"});
    EXPECT_EQ(file.code, 5) << file.err;
    EXPECT_NE(file.err.find(t / "first.wav" + ": is not a folder"), std::string::npos) << file.err;
}

// Inputs are named in the folder as they are named: one without an
// extension (".hidden" has none) keeps its name and, without --format, its
// own file's type; one that names no file fails as an input, alone.
TEST(Batch, NamesItsOutputsAsItsInputsAreNamed)
{
    TempDir t;
    fs::create_directories(t / "in/sub");
    writeAudio(t / "in/.hidden", testSignal(3000, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(t / "in/bare", testSignal(3000, 48000), 2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    struct Case {
        std::vector<std::string> format;
        std::vector<std::pair<std::string, int>> written;  // and each one's type
    } cases[] = {
        {{}, {{".hidden", SF_FORMAT_WAV}, {"bare", SF_FORMAT_FLAC}}},
        {{"--format", "aiff"}, {{".hidden.aiff", SF_FORMAT_AIFF}, {"bare.aiff", SF_FORMAT_AIFF}}},
    };
    for (const Case& c : cases) {
        const std::string dir = t / ("out" + std::to_string(c.format.size()));
        fs::create_directories(dir);
        std::vector<std::string> args = {"render", "--quiet", "--out-dir", dir};
        args.insert(args.end(), c.format.begin(), c.format.end());
        for (const std::string& in : {t / "in/.hidden", t / "in/bare", t / "in/sub/", std::string()})
            args.push_back(in);
        const Outcome r = runMorvek(args);
        EXPECT_EQ(r.code, 4) << r.err;
        std::vector<std::string> want;
        for (const auto& [name, type] : c.written) {
            want.push_back(name);
            ASSERT_TRUE(fs::exists(dir + "/" + name)) << name << ": " << r.err;
            EXPECT_EQ(readAudio(dir + "/" + name).info.format & SF_FORMAT_TYPEMASK, type) << name;
        }
        EXPECT_EQ(names(dir), want) << r.err;
        EXPECT_NE(r.out.find("rendered 2 of 4 files"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(t / "in/sub/: is a folder, not an audio file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error: \"\": not found"), std::string::npos) << r.err;
    }
}

// The total is the sum of the files' audio, rounded once: three files of
// 19.99 s make 1:00.0 (not 0:60.0).
TEST(Batch, TheTotalIsTheSumOfTheFiles)
{
    TempDir t;
    fs::create_directories(t / "out");
    std::vector<std::string> args = {"render", "--quiet", "--plugin", kPassThrough, "--out-dir", t / "out"};
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        writeAudio(t / name, std::vector<float>(19990, 0.25f), 1, 1000);
        args.push_back(t / name);
    }
    const Outcome r = runMorvek(args);
    ASSERT_EQ(r.code, 0) << r.err;
    size_t files = 0;
    for (size_t at = 0; (at = r.out.find(": rendered 19.99 s at 1000 Hz", at)) != std::string::npos; ++at)
        ++files;
    EXPECT_EQ(files, 3u) << r.out;
    EXPECT_NE(r.out.find("rendered 3 of 3 files (1:00.0 of audio)"), std::string::npos) << r.out;
}

// --dry-run loads and opens the module and checks every input and output,
// and writes nothing; --format names the type whatever the extension.
TEST(Batch, ADryRunChecksEverythingAndWritesNothing)
{
    TempDir t;
    fs::create_directories(t / "out");
    writeAudio(t / "a.wav", testSignal(4000, 48000), 2, 48000);
    writeAudio(t / "b.wav", testSignal(6000, 48000), 2, 48000);
    const Outcome dry = runMorvek({"render", "--dry-run", "--format", "flac", "--out-dir", t / "out", t / "a.wav",
                                   t / "b.wav"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("would render 0.08 s at 48000 Hz, 2 channels in, 2 out, through \"Morvek\" by "
                           "\"Tovelmark\" into " + t / "out/a.flac"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("checked 2 of 2 files"), std::string::npos) << dry.out;
    EXPECT_TRUE(names(t / "out").empty());
    const Outcome single = runMorvek({"render", "--dry-run", t / "a.wav", t / "out/a.wav"});
    EXPECT_EQ(single.code, 0) << single.err;
    EXPECT_TRUE(names(t / "out").empty());
    // What the dry run is for: a module that cannot be opened, found before any file is written.
    const Outcome broken = runMorvek({"render", "--dry-run", "--plugin", fixture("no_inputs"), "--out-dir",
                                      t / "out", t / "a.wav"});
    EXPECT_EQ(broken.code, 3) << broken.err;
    EXPECT_TRUE(names(t / "out").empty());

    const Outcome typed = runMorvek({"render", "--quiet", "--format", "flac", t / "a.wav", t / "out/a.audio"});
    ASSERT_EQ(typed.code, 0) << typed.err;
    EXPECT_EQ(readAudio(t / "out/a.audio").info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
}

// A module that crashes or ends its process part-way (here after 20 calls,
// so on the long file only) takes only that file with it: each file renders
// in a process of its own.
TEST(Batch, AModuleThatCrashesOrExitsTakesOnlyThatFile)
{
    TempDir t;
    writeAudio(t / "short1.wav", testSignal(2000, 48000), 2, 48000);
    writeAudio(t / "long.wav", testSignal(30000, 48000), 2, 48000);
    writeAudio(t / "short2.wav", testSignal(3000, 48000), 2, 48000);
    for (const char* variant : {"crash_midway", "exit_midway"}) {
        // A sanitizer reports the crash itself, in its own words.
        if (kSanitized && std::string(variant) == "crash_midway")
            continue;
        const std::string dir = t / variant;
        fs::create_directories(dir);
        const Outcome r = runMorvek({"render", "--quiet", "-j", "2", "--plugin", fixture(variant), "--out-dir", dir,
                                     t / "short1.wav", t / "long.wav", t / "short2.wav"});
        EXPECT_EQ(r.code, 3) << variant << ": " << r.err;
        EXPECT_EQ(names(dir), (std::vector<std::string>{"short1.wav", "short2.wav"})) << variant;
        EXPECT_NE(r.out.find("rendered 2 of 3 files"), std::string::npos) << variant << ": " << r.out;
        EXPECT_NE(r.err.find(dir + "/long.wav"), std::string::npos) << variant << ": " << r.err;
    }
}

// Interrupted, a batch ends its renders: the files already written are
// whole, the others not there at all, and one line says how many.
TEST(Batch, AnInterruptedBatchLeavesOnlyWholeFiles)
{
    TempDir t;
    fs::create_directories(t / "out");
    std::vector<std::string> args = {"render", "--quiet", "-j", "2", "--plugin", fixture("hang_midway"),
                                     "--out-dir", t / "out"};
    for (int k = 0; k < 6; ++k) {
        const std::string name = t / ("in" + std::to_string(k) + ".wav");
        writeAudio(name, testSignal(k < 2 ? 512 : 200 * 512, 48000), 2, 48000);
        args.push_back(name);
    }
    // Signalled once both slots hold a long file: the two short ones, which
    // never reach the block the effect stops in, are written by then.
    RunOptions o;
    o.signal = kEnd;
    o.readyCount = 2;
    const Outcome r = runMorvekWith(args, o);
    EXPECT_EQ(r.code, kEndStatus) << r.err;
    EXPECT_NE(r.err.find("interrupted by " + kEndName + " while rendering into " + t / "out" + "; "), std::string::npos)
        << r.err;
    EXPECT_EQ(names(t / "out"), (std::vector<std::string>{"in0.wav", "in1.wav"}));
    EXPECT_NE(r.err.find("2 of 6 files were written"), std::string::npos) << r.err;
    for (const std::string& name : names(t / "out"))
        EXPECT_EQ(readAudio(t / ("out/" + name)).frames(), 512) << name;
}

// The input's text tags reach the output wherever its type holds them.
TEST(Render, CopiesTheInputsTags)
{
    TempDir t;
    struct Case {
        const char* name;
        int format;
        bool holdsAlbum;
    } cases[] = {{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                 {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
                 {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
                 {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, false},
                 {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true}};
    const std::vector<float> signal = testSignal(8000, 44100);
    for (const Case& c : cases) {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = c.format;
        SNDFILE* f = sf_open((t / c.name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << c.name;
        sf_set_string(f, SF_STR_TITLE, "Night Drive");
        sf_set_string(f, SF_STR_ARTIST, "The Testers");
        if (c.holdsAlbum)
            sf_set_string(f, SF_STR_ALBUM, "Fixtures");
        sf_writef_float(f, signal.data(), 8000);
        sf_close(f);
        const std::string out = t / (std::string("out-") + c.name);
        const Outcome r = runMorvek({"render", "--quiet", t / c.name, out});
        ASSERT_EQ(r.code, 0) << r.err;
        SF_INFO back{};
        SNDFILE* g = sf_open(out.c_str(), SFM_READ, &back);
        ASSERT_NE(g, nullptr) << c.name;
        auto tag = [g](int k) { return std::string(sf_get_string(g, k) ? sf_get_string(g, k) : ""); };
        EXPECT_EQ(tag(SF_STR_TITLE), "Night Drive") << c.name;
        EXPECT_EQ(tag(SF_STR_ARTIST), "The Testers") << c.name;
        if (c.holdsAlbum) {
            EXPECT_EQ(tag(SF_STR_ALBUM), "Fixtures") << c.name;
        }
        sf_close(g);
    }
}

// Tags are outside data: FLAC, Ogg and CAF hold UTF-8 text only, so a tag
// that is not UTF-8 but plainly Latin-1 is converted to it, one that is
// neither is left out, and the summary says so; other types get the tags as
// they are.
TEST(Render, TagsAreMadeFitForTheOutputsType)
{
    TempDir t;
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((t / "in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_set_string(f, SF_STR_TITLE, "Nuit \xC3\xA0 Paris");  // UTF-8
    sf_set_string(f, SF_STR_COMMENT, "Caf\xE9 cr\xE8me");    // Latin-1
    sf_set_string(f, SF_STR_ARTIST, "A\x01\x90");          // neither
    const std::vector<float> signal = testSignal(4800, 48000);
    sf_writef_float(f, signal.data(), 4800);
    sf_close(f);
    const std::string note =
        "; tags: comment read as Latin-1, written as UTF-8; artist left out (neither UTF-8 nor Latin-1 text)";
    for (const std::string ext : {"flac", "ogg", "opus", "caf", "wav"}) {
        const bool utf8Only = ext != "wav";
        const std::string out = t / ("out." + ext);
        const Outcome r = runMorvek({"render", "--quiet", t / "in.wav", out});
        ASSERT_EQ(r.code, 0) << ext << ": " << r.err;
        EXPECT_EQ(r.out.find(note) != std::string::npos, utf8Only) << ext << ": " << r.out;
        SF_INFO back{};
        SNDFILE* g = sf_open(out.c_str(), SFM_READ, &back);
        ASSERT_NE(g, nullptr) << ext;
        auto tag = [g](int k) { return std::string(sf_get_string(g, k) ? sf_get_string(g, k) : ""); };
        EXPECT_EQ(tag(SF_STR_TITLE), "Nuit \xC3\xA0 Paris") << ext;
        EXPECT_EQ(tag(SF_STR_COMMENT), utf8Only ? "Caf\xC3\xA9 cr\xC3\xA8me" : "Caf\xE9 cr\xE8me") << ext;
        EXPECT_EQ(tag(SF_STR_ARTIST), utf8Only ? "" : "A\x01\x90") << ext;
        sf_close(g);
    }
    const Outcome dry = runMorvek({"render", "--dry-run", t / "in.wav", t / "out.flac"});
    EXPECT_NE(dry.out.find(note), std::string::npos) << dry.out;
}

// Effects whose inputs do not match the file's channels, fed as a DAW feeds
// them, the summary saying how: a side-chain compressor's extra inputs get
// silence; a mono effect with two outputs runs once per channel, keeping the
// left instance's left output and the right one's right output, each the
// bits of that channel rendered alone; more channels than a multi-input
// effect takes are refused.
TEST(Render, RoutesChannelsAsADawWould)
{
    const std::string sideChain = "/usr/lib/vst/lsp-plugins/sc-compressor-stereo.so";
    const std::string monoDelay = "/usr/lib/vst/lsp-plugins/slap-delay-mono.so";
    SKIP_UNLESS_LOADABLE(sideChain);
    TempDir t;
    const std::vector<float> stereo = testSignal(12000, 48000);
    std::vector<float> left(12000), right(12000);
    for (size_t i = 0; i < 12000; ++i) {
        left[i] = stereo[2 * i];
        right[i] = stereo[2 * i + 1];
    }
    writeAudio(t / "st.wav", stereo, 2, 48000);
    writeAudio(t / "left.wav", left, 1, 48000);
    writeAudio(t / "right.wav", right, 1, 48000);
    struct Case {
        std::string plugin, in, says;
    } cases[] = {
        {sideChain, "st.wav", "2 channels in, 2 out, through \"Sidechain Compressor Stereo\" by \"LSP VST\" (the "
                              "channels into inputs 1-2, inputs 3-4 silent)"},
        {sideChain, "left.wav", "(the one channel into inputs 1 and 2, inputs 3-4 silent)"},
        {monoDelay, "st.wav", "(2 instances, one per channel: the left one's left output, the right one's right "
                              "output)"},
    };
    for (const Case& c : cases) {
        const Outcome r = runMorvek({"render", "--quiet", "--plugin", c.plugin, t / c.in, t / "out.wav"}, true);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(readAudio(t / "out.wav").info.channels, 2);
    }
    const Audio both = readAudio(t / "out.wav");
    for (int side = 0; side < 2; ++side) {
        const std::string alone = t / (side == 0 ? "out-left.wav" : "out-right.wav");
        ASSERT_EQ(runMorvek({"render", "--quiet", "--plugin", monoDelay, t / (side == 0 ? "left.wav" : "right.wav"),
                             alone}, true).code, 0);
        const Audio a = readAudio(alone);
        ASSERT_EQ(a.frames(), both.frames());
        bool same = true;
        for (size_t i = 0; i < static_cast<size_t>(a.frames()); ++i)
            same = same && std::memcmp(&a.samples[2 * i + side], &both.samples[2 * i + side], 4) == 0;
        EXPECT_TRUE(same) << (side == 0 ? "left" : "right");
    }
    writeAudio(t / "six.wav", std::vector<float>(6 * 100, 0.1f), 6, 48000);
    const Outcome six = runMorvek({"render", "--quiet", t / "six.wav", t / "six-out.wav"});
    EXPECT_EQ(six.code, 4);
    EXPECT_NE(six.err.find("has 6 channels, which " + kProgramModule + " does not fit: it takes 2 inputs and gives 2 "
                           "outputs; give a file of at most 2 channels"), std::string::npos) << six.err;
}

// An instrument (no audio inputs) is described, not refused; only render
// refuses it.
TEST(Info, DescribesAnInstrument)
{
    const std::string synth = "/usr/lib/vst/Kars-vst.so";
    SKIP_UNLESS_LOADABLE(synth);
    const Outcome r = runMorvek({"info", synth}, true);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("kind:        an instrument: no audio inputs, 1 output"), std::string::npos) << r.out;
    EXPECT_NE(runMorvek({"info", kProgramModule}).out.find("kind:        an effect\n"), std::string::npos);
    TempDir t;
    writeAudio(t / "in.wav", testSignal(1000, 48000), 2, 48000);
    const Outcome rendered = runMorvek({"render", "--quiet", "--plugin", synth, t / "in.wav", t / "out.wav"}, true);
    EXPECT_EQ(rendered.code, 3);
    EXPECT_NE(rendered.err.find("has no audio inputs"), std::string::npos) << rendered.err;
}

// Help for people: help SUBCOMMAND is that subcommand's --help; a wrong
// subcommand names the right ones; a mistake in a subcommand's options points
// at its own help.
TEST(Help, PointsAtTheRightHelp)
{
    const Outcome helpRender = runMorvek({"help", "render"});
    EXPECT_EQ(helpRender.code, 0);
    EXPECT_EQ(helpRender.out, runMorvek({"render", "--help"}).out);
    EXPECT_NE(helpRender.out.find("Usage: morvek render [OPTIONS] FILES..."), std::string::npos) << helpRender.out;
    EXPECT_EQ(runMorvek({"help"}).out, runMorvek({"--help"}).out);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"rendr", "a.wav", "b.wav"}, "'rendr' is not a subcommand; they are render, info, analyze, help, demo"},
        {{"help", "mix"}, "'mix' is not a subcommand; they are render, info, analyze, help, demo"},
        {{"render", "--jobs", "0", "--out-dir", ".", "a.wav"}, "(see 'morvek render --help')"},
        {{"render", "a.wav"}, "(see 'morvek render --help')"},
        {{"analyze", "--rate", "5"}, "(see 'morvek analyze --help')"},
    };
    for (const Case& c : cases) {
        const Outcome r = runMorvek(c.args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
}

// Pipes in and out: standard input in any format libsndfile reads (FLAC
// too) and raw samples, standard output in the type --format names, the
// summary then on standard error; the bits are those of the file paths.
TEST(Render, ReadsAndWritesPipes)
{
    TempDir t;
    writeAudio(t / "in.wav", testSignal(30000, 44100), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    writeAudio(t / "in.flac", testSignal(30000, 44100), 2, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    writeAudio(t / "in.raw", testSignal(30000, 44100), 2, 44100, SF_FORMAT_RAW | SF_FORMAT_FLOAT);
    ASSERT_EQ(runMorvek({"render", "--quiet", t / "in.wav", t / "file.wav"}).code, 0);
    ASSERT_EQ(runMorvek({"render", "--quiet", "--raw-format", "float:2:44100", t / "in.raw", t / "file.raw"}).code, 0);
    const std::string m = kCommand + " render --quiet ", err = " 2> " + t / "err";
    struct Case {
        std::string pipeline, output, same;
        bool summaryOnStderr;
    } cases[] = {
        {"cat " + t / "in.wav" + " | " + m + "- - --format wav" + err + " | cat > " + t / "p1.wav", t / "p1.wav",
         t / "file.wav", true},
        {"cat " + t / "in.flac" + " | " + m + "- " + t / "p2.wav" + err + " > /dev/null", t / "p2.wav",
         t / "file.wav", false},
        {"cat " + t / "in.raw" + " | " + m + "--raw-format float:2:44100 - - --format raw" + err + " | cat > " +
             t / "p3.raw", t / "p3.raw", t / "file.raw", true},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_EQ(shell("bash -c 'set -o pipefail; " + c.pipeline + "'", out), 0) << c.pipeline << ": " << out
                                                                                  << slurp(t / "err");
        EXPECT_EQ(slurp(t / "err").find("rendered 0.68 s at 44100 Hz") != std::string::npos, c.summaryOnStderr)
            << c.pipeline << ": " << slurp(t / "err");
        const bool same = c.output.rfind(".raw") != std::string::npos
                              ? slurp(c.output) == slurp(c.same)
                              : sameBits(readAudio(c.output).samples, readAudio(c.same).samples);
        EXPECT_TRUE(same) << c.pipeline;
    }
    // Through a pipe, the (integer) WAV file itself is the file path's,
    // header and all.
    EXPECT_TRUE(slurp(t / "p1.wav") == slurp(t / "file.wav"));
    const Outcome untyped = runMorvek({"render", t / "in.wav", "-"});
    EXPECT_EQ(untyped.code, 2);
    EXPECT_NE(untyped.err.find("standard output: has no extension to name its type; give --format"),
              std::string::npos) << untyped.err;
    // Every field of --raw-format checked, numbers to their range: one that
    // overflows is refused, not wrapped into another.
    const std::pair<std::string, std::string> badRaws[] = {
        {"pcm16:two:44100", "CHANNELS must be a whole number from 1 to 64, not 'two'"},
        {"pcm16:4294967298:44100", "CHANNELS must be a whole number from 1 to 64, not '4294967298'"},
        {"pcm16:18446744073709551618:44100", "CHANNELS must be a whole number from 1 to 64"},
        {"pcm16:-2:44100", "CHANNELS must be a whole number from 1 to 64, not '-2'"},
        {"pcm16:65:44100", "CHANNELS must be a whole number from 1 to 64, not '65'"},
        {"pcm16:2:4294992296", "RATE must be a whole number from 1 to 10000000, not '4294992296'"},
        {"pcm16:2: 44100", "RATE must be a whole number from 1 to 10000000, not ' 44100'"},
        {"pcm16:2:0", "RATE must be a whole number from 1 to 10000000, not '0'"},
        {"pcm8:2:44100", "the ENCODING 'pcm8' is not one of pcm16, pcm24, float"},
        {"pcm16:2:44100:1", "expected ENCODING:CHANNELS:RATE"},
        {"pcm16:2", "expected ENCODING:CHANNELS:RATE"},
    };
    for (const auto& [raw, says] : badRaws) {
        const Outcome r = runMorvek({"render", "--quiet", "--raw-format", raw, t / "in.raw", t / "x.wav"});
        EXPECT_EQ(r.code, 2) << raw << ": " << r.err;
        EXPECT_NE(r.err.find("--raw-format " + raw + ": " + says), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_FALSE(fs::exists(t / "x.wav")) << raw;
    }
}

// Standard input that is a file is read where it is, not copied: a
// temporary folder that cannot be used does not matter then. A pipe is
// kept in the temporary folder, and a folder that is missing or full is
// an output-side failure naming it, as is one that cannot hold the output
// bound for standard output.
TEST(Pipes, StandardInputIsReadInPlaceAndATemporaryFolderThatFailsIsNamed)
{
    SKIP_ON_WINDOWS("under Wine its temporary folder is the prefix's, whatever the environment says (TMPDIR is "
                    "where Wine keeps its server's socket)");
    TempDir t;
    const std::string in = t / "in.wav";
    writeAudio(in, testSignal(48000, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(runMorvek({"render", "--quiet", in, t / "file.wav"}).code, 0);
    fs::create_directories(t / "tmp");
    const std::string m = kCommand + " render --quiet ", missing = t / "missing";
    // A file of 20 KB at most: the 192 KB input does not fit (SIGXFSZ ignored, writes fail).
    const std::string full = "trap '' XFSZ; ulimit -f 20; TMPDIR=" + t / "tmp" + " exec " + m;
    std::string said;
    ASSERT_EQ(shell("TMPDIR=" + missing + " " + m + "- " + t / "direct.wav" + " < " + in, said), 0) << said;
    EXPECT_TRUE(sameBits(readAudio(t / "direct.wav").samples, readAudio(t / "file.wav").samples));
    struct Case {
        std::string command, folder, holding;
    } cases[] = {
        {"cat " + in + " | TMPDIR=" + missing + " " + m + "- " + t / "out.wav", missing, "standard input"},
        {"cat " + in + " | bash -c \"" + full + "--dry-run - " + t / "out.wav" + "\"", t / "tmp", "standard input"},
        {"bash -c \"" + full + in + " - --format wav > /dev/null\"", t / "tmp", "the output for standard output"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell(c.command, said), 5) << c.command << ": " << said;
        EXPECT_NE(said.find("error: " + c.folder + ": " + c.holding + " cannot be kept in this temporary folder ("),
                  std::string::npos) << c.command << ": " << said;
        EXPECT_NE(said.find("set TMPDIR to another folder"), std::string::npos) << said;
        EXPECT_EQ(lines(said), 1u) << said;
        EXPECT_FALSE(fs::exists(t / "out.wav"));
        EXPECT_TRUE(names(t / "tmp").empty());
    }
}

// No audio is read from or written to a terminal unless asked for
// (--force, for standard output); a reader that stops early (| head) has
// had part of the audio, and the message says how much.
TEST(Pipes, TerminalsAndReadersThatStopEarly)
{
    TempDir t;
    const std::string in = t / "in.wav";
    writeAudio(in, testSignal(4800, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Outcome reading = runOnTerminal({"render", "-", t / "out.wav"});
    EXPECT_EQ(reading.code, 2) << reading.out;
    EXPECT_NE(reading.out.find("standard input: is a terminal"), std::string::npos) << reading.out;
    EXPECT_FALSE(fs::exists(t / "out.wav"));
    const Outcome writing = runOnTerminal({"render", "--format", "wav", in, "-"});
    EXPECT_EQ(writing.code, 2) << writing.out;
    EXPECT_NE(writing.out.find("standard output: is a terminal"), std::string::npos) << writing.out;
    EXPECT_NE(writing.out.find("--force"), std::string::npos) << writing.out;
    EXPECT_EQ(writing.out.find("RIFF"), std::string::npos);
    const Outcome forced = runOnTerminal({"render", "--force", "--format", "wav", in, "-"});
    EXPECT_EQ(forced.code, 0) << forced.out;
    EXPECT_NE(forced.out.find("RIFF"), std::string::npos);

    writeAudio(t / "long.wav", testSignal(30 * 48000, 48000), 2, 48000);
    std::string said;
    const std::string command = kCommand + " render --quiet --format wav " + t / "long.wav" + " - 2> " + t / "err" +
                                " | head -c 1000 > /dev/null";
    const int code = shell("bash -o pipefail -c '" + command + "'", said);
    const std::string err = slurp(t / "err");
    if (kWindows) {
        // No signal there: the write that finds the reader gone fails, and says why.
        EXPECT_EQ(code, 5) << said;
        EXPECT_NE(err.find("morvek: error: standard output: write failed after "), std::string::npos) << err;
        EXPECT_NE(err.find(" bytes of it (Broken pipe)\n"), std::string::npos) << err;
        EXPECT_GE(std::atoll(err.c_str() + err.find(" after ") + 7), 1000) << err;
        return;
    }
    EXPECT_EQ(code, 128 + SIGPIPE) << said;
    EXPECT_NE(err.find("interrupted by SIGPIPE while rendering standard output; "), std::string::npos) << err;
    EXPECT_NE(err.find(" bytes had reached standard output\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("nothing was written"), std::string::npos) << err;
    EXPECT_GE(std::atoll(err.c_str() + err.find("; ") + 2), 1000) << err;
}

namespace {

// A batch whose parent fails after renders have started (here it runs out
// of descriptors for the next render's pipes) ends and reaps them before it
// says so: once the program has exited, no render is left running, holding
// the fixture's pipe and going on to write into the folder. The renders are
// held at their first block; a range of limits fails the batch after one,
// two, ... renders have started.
TEST(Batch, AFailureAfterRendersHaveStartedEndsThemFirst)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away";
    SKIP_ON_WINDOWS("a limit on the descriptors a process opens is POSIX's: Windows has none that would make "
                    "the program run out of handles");
    TempDir t;
    fs::create_directories(t / "out");
    std::vector<std::string> args = {"render", "--quiet", "-j", "16", "--plugin", fixture("hang_midway"),
                                     "--out-dir", t / "out"};
    writeAudio(t / "in0.wav", testSignal(4096, 48000), 2, 48000);
    for (int k = 0; k < 16; ++k) {
        const std::string name = t / ("in" + std::to_string(k) + ".wav");
        if (k > 0)
            fs::copy_file(t / "in0.wav", name);
        args.push_back(name);
    }
    int failed = 0;
    for (int limit = 10; limit <= 24; ++limit) {
        RunOptions o;
        o.hangAt = 1;
        o.inChild = [limit] {
            setpgid(0, 0);  // its renders with it, for the clean-up below
            const rlimit files{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(RLIMIT_NOFILE, &files);
        };
        pid_t group = 0;
        o.whileRunning = [&group](pid_t program, FixtureChannel&) {
            setpgid(program, program);
            group = program;
        };
        bool left = false;
        o.afterExit = [&left, &group](FixtureChannel& ready) {
            // Every copy of the pipe's writing end closed: no render is left.
            fcntl(ready.fd(), F_SETFL, O_NONBLOCK);
            char buf[64];
            ssize_t n;
            while ((n = read(ready.fd(), buf, sizeof buf)) > 0) {
            }
            left = n < 0;
            kill(-group, SIGKILL);
        };
        const Outcome r = runMorvekWith(args, o);
        if (r.err.find(": the batch cannot go on") == std::string::npos)
            continue;
        ++failed;
        EXPECT_EQ(r.code, 6) << limit << ": " << r.err;
        EXPECT_FALSE(left) << "with " << limit << " descriptors a render was left running: " << r.err;
        EXPECT_TRUE(names(t / "out").empty()) << limit;
    }
    EXPECT_GT(failed, 0);
}

// Runs the program with the fixture module that holds a render once it has
// written its file (hang_at_close): atHeld(program, held) is called when the
// module says so, with the process it holds; the program's outcome is
// returned.
Outcome runMorvekHeld(const std::vector<std::string>& args, const std::function<void(pid_t, pid_t)>& atHeld)
{
    RunOptions o;
    o.whileRunning = [&atHeld](pid_t program, FixtureChannel& ready) {
        pid_t held = 0;
        if (ready.read(&held, sizeof held) == sizeof held)
            atHeld(program, held);
    };
    return runMorvekWith(args, o);
}

// Waits until a process has stopped (its state in /proc is T).
void awaitStopped(pid_t pid)
{
    for (;;) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const size_t name = stat.rfind(')');  // the state follows the command's name
        if (name == std::string::npos || stat.compare(name, 4, ") T ") == 0)
            return;
        sched_yield();
    }
}

}  // namespace

// An interrupted batch counts the files its renders published, also those
// of renders that had written their file and had not ended yet, and ends
// renders that are stopped too (continued, then ended), without hanging.
TEST(Batch, AnInterruptedBatchCountsWhatItPublishedAndEndsStoppedRenders)
{
    TempDir t;
    std::vector<std::string> inputs;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        writeAudio(t / name, testSignal(2000, 48000), 2, 48000);
        inputs.push_back(t / name);
    }
    for (const bool stop : {false, true}) {
        if (stop)
            SKIP_ON_WINDOWS("a process stopped from outside, as SIGSTOP stops one, is POSIX's");
        const std::string dir = t / (stop ? "stopped" : "running");
        fs::create_directories(dir);
        std::vector<std::string> args = {"render", "--quiet", "-j", "2", "--plugin", fixture("hang_at_close"),
                                         "--out-dir", dir};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Outcome r = runMorvekHeld(args, [stop](pid_t program, pid_t held) {
            if (stop) {
                kill(held, SIGSTOP);
                awaitStopped(held);
            }
            kill(program, SIGINT);
        });
        EXPECT_EQ(r.code, 130) << r.err;
        const std::vector<std::string> written = names(dir);
        EXPECT_FALSE(written.empty());
        EXPECT_NE(r.err.find("interrupted by " + shownSignal(SIGINT) + " while rendering into " + dir + "; " +
                             std::to_string(written.size()) + " of 3 files were written"), std::string::npos)
            << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        for (const std::string& name : written)
            EXPECT_EQ(readAudio(dir + "/" + name).frames(), 2000) << name;
    }
}
