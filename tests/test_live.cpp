// morvek live on a real JACK server: jackd's dummy driver, a server of each
// test's own, so that tests side by side never meet. What it plays and
// records, and what passes through its ports, is held to morvek render's
// samples to the bit; the server's xruns are never held against it (the
// dummy driver, not real-time, reports them under load). Nothing here
// waits a fixed time: each step waits for a state (the server answering, a
// line the program prints, a semaphore the test's own client posts).
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/uuid.h>
#include <semaphore.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"
#include "tools.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = MORVEK_PROGRAM;
const std::string kBroken = BROKEN_MODULE_DIR;

// A program started with these arguments and this environment, its
// standard output and error into files (or standard output on a pipe).
// A server is stopped with the test should the test die.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err, int* outPipe = nullptr, bool endWithTest = false)
{
    int p[2] = {-1, -1};
    if (outPipe && pipe2(p, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (endWithTest)
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        const int o = outPipe ? p[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (outPipe) {
        close(p[1]);
        *outPipe = p[0];
    }
    return pid;
}

int waitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// JACK keeps the state of all its servers on a machine in one place: at
// most 8 servers, a server that did not end cleanly (killed, as one test
// does) keeping its place until one of the same name starts, and servers
// side by side now and then refusing a client ("server error"). So the
// tests' servers run one at a time on the machine, whatever runs them (ctest
// -j, the plain and the sanitizer builds at once): a server is started in a
// slot, a lock file, held while the test has it (and let go by the kernel
// should the test die), under the slot's name; a test waits for the slot,
// never for a time, and holds at most one.
class ServerSlot {
public:
    ServerSlot()
    {
        const std::string path = (fs::temp_directory_path() / "morvek-test-jack-slot").string();
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ServerSlot()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ServerSlot(const ServerSlot&) = delete;
    ServerSlot& operator=(const ServerSlot&) = delete;
    std::string serverName() const { return "morvek-test"; }

private:
    int fd_ = -1;
};

// A PipeWire daemon beside jackd's servers makes their clients' opens fail
// now and then ("server error"): the two never run at once on the machine.
// Each jackd server holds this lock shared, a PipeWire daemon holds it alone.
class KindLock {
public:
    explicit KindLock(bool alone)
    {
        const std::string path = (fs::temp_directory_path() / "morvek-test-jack-or-pipewire").string();
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        while (fd_ >= 0 && flock(fd_, alone ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    ~KindLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    KindLock(const KindLock&) = delete;
    KindLock& operator=(const KindLock&) = delete;

private:
    int fd_ = -1;
};

// A JACK server of the test's own, on the dummy driver; stopped by its PID.
class Server {
public:
    // lossless: in sync mode, each period waiting for every client to finish
    // (up to a minute), so that a client held up by a busy machine misses
    // none: the test's own client and the program then see every period.
    Server(int rate, int period, bool lossless = false)
    {
        kind_.emplace(false);
        slot_.emplace();
        name_ = slot_->serverName();
        // What a server of this name, or its clients, left when killed (its
        // sockets and its clients' semaphores, named after it) would make a
        // client of the same name fail to open: no server of the name runs
        // now, the slot being this test's.
        std::error_code ignored;
        for (const auto& f : fs::directory_iterator("/dev/shm", ignored)) {
            const std::string n = f.path().filename().string();
            const bool socket = n.rfind("jack_" + name_ + "_", 0) == 0;
            const bool semaphore = n.rfind("jack_sem.", 0) == 0 && n.find("_" + name_ + "_") != std::string::npos;
            if (socket || semaphore)
                fs::remove(f.path(), ignored);
        }
        env_ = {"JACK_NO_AUDIO_RESERVATION=1", "JACK_DEFAULT_SERVER=" + name_};
        std::vector<std::string> args = {"jackd", "-n", name_, "-r"};
        if (lossless)
            args.insert(args.end(), {"-S", "-t", "60000"});
        args.insert(args.end(), {"-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period)});
        pid_ = start(args, env_, dir_ / "jackd.out", dir_ / "jackd.err", nullptr, true);
        // jack_wait polls until the server answers; it gives up on a
        // server that is there but not yet ready, and is asked again while
        // the server lives.
        while (!running_) {
            const pid_t waiter = start({"jack_wait", "-w", "-s", name_}, env_, "/dev/null", "/dev/null");
            int status = 0;
            const pid_t ended = wait(&status);
            if (ended == pid_) {
                // (The server failed to start: its log says why.)
                kill(waiter, SIGKILL);
                waitExit(waiter);
                pid_ = -1;
                break;
            }
            running_ = ended == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    ~Server() { stop(SIGTERM); }

    void stop(int sig)
    {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitExit(pid_);
        }
        // (The slot stays held until the server is gone from the test: a
        // program asked to reach it then finds no server, not another
        // test's started in the slot meanwhile.)
        pid_ = -1;
    }
    bool running() const { return running_; }
    const std::string& name() const { return name_; }
    // The environment the program and the test's client reach it by.
    const std::vector<std::string>& env() const { return env_; }
    std::string log() const { return slurp(dir_ / "jackd.err"); }

private:
    TempDir dir_;
    std::optional<KindLock> kind_;
    std::optional<ServerSlot> slot_;
    std::string name_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// morvek live running against a server: its first line (the one it prints
// once it runs) read from its standard output.
class Live {
public:
    Live(const Server& server, std::vector<std::string> args) : Live(server.env(), {}, std::move(args)) {}
    // Through a wrapper (pw-jack) in this environment.
    Live(const std::vector<std::string>& env, std::vector<std::string> wrapper, std::vector<std::string> args)
    {
        args.insert(args.begin(), {kProgram, "live"});
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        pid_ = start(args, env, "", dir_ / "err", &out_);
        firstLine_ = line();
    }
    ~Live()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitExit(pid_);
        }
        if (out_ >= 0)
            close(out_);
    }
    const std::string& firstLine() const { return firstLine_; }
    void signal(int sig) { kill(pid_, sig); }
    // Waits for the end: the exit code, the rest of standard output in out.
    int end(std::string& out)
    {
        out.clear();
        for (std::string l = line(); !l.empty(); l = line())
            out += l;
        const int code = waitExit(pid_);
        pid_ = -1;
        return code;
    }
    std::string err() const { return slurp(dir_ / "err"); }

private:
    // One line (with its newline); empty at the end of the output.
    std::string line()
    {
        std::string l;
        char c;
        while (read(out_, &c, 1) == 1) {
            l += c;
            if (c == '\n')
                break;
        }
        return l;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string firstLine_;
};

// The test's own clients reach the server too.
void reach(const Server& server)
{
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
}

struct Ended {
    int code;
    std::string out, err;
};

// A live run that should end by itself (or fail): one that runs on (its
// first line says so) is stopped, so that the test fails instead of
// hanging.
Ended runLive(const Server& server, const std::vector<std::string>& args)
{
    Live live(server, args);
    if (live.firstLine().rfind("running", 0) == 0 && std::find(args.begin(), args.end(), "--play") == args.end())
        live.signal(SIGTERM);
    Ended r;
    r.code = live.end(r.out);
    r.out = live.firstLine() + r.out;
    r.err = live.err();
    return r;
}

void writeFile(const std::string& path, const std::vector<float>& interleaved, int rate, int channels = 2)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
    sf_close(f);
}

std::vector<float> signalOf(size_t frames, int rate, uint64_t seed)
{
    Stereo s = music(frames / 2, rate, 0.9, seed);
    s.append(sweep(frames - frames / 2, rate, 40, rate * 0.45, 0.7));
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        v[2 * i] = s.l[i];
        v[2 * i + 1] = s.r[i];
    }
    return v;
}

// morvek render's samples of a file.
std::vector<float> rendered(const TempDir& t, const std::string& in)
{
    std::string said;
    EXPECT_EQ(shell("'" + kProgram + "' render '" + in + "' '" + t / "rendered.wav" + "'", said), 0) << said;
    SF_INFO info;
    return readSamples(t / "rendered.wav", info);
}

bool same(const float* a, const float* b, size_t n)
{
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

// Waits until the server has run `periods` periods (of `size` frames, when
// not 0) with a client of the test's own in the graph beside the program's:
// the program has then run as many.
void waitPeriods(int periods, jack_nframes_t size = 0)
{
    struct Counter {
        sem_t enough;
        int periods = 0, want = 0;
        jack_nframes_t size = 0;
    } counter;
    counter.want = periods;
    counter.size = size;
    sem_init(&counter.enough, 0, 0);
    jack_status_t status;
    jack_client_t* c = jack_client_open("counter", JackNoStartServer, &status);
    ASSERT_NE(c, nullptr);
    jack_set_process_callback(c, [](jack_nframes_t n, void* a) {
        auto& k = *static_cast<Counter*>(a);
        if ((k.size == 0 || n == k.size) && ++k.periods == k.want)
            sem_post(&k.enough);
        return 0;
    }, &counter);
    jack_activate(c);
    while (sem_wait(&counter.enough) != 0 && errno == EINTR) {
    }
    jack_client_close(c);
    sem_destroy(&counter.enough);
}

// The test's own clients: one plays a signal into two ports, the other
// records two, both keyed by the server's frame time from the period the
// player is told to start in; the recorder then posts `done`. (Two clients,
// so that the graph, player to program to recorder, has no cycle: the
// order in a cycle is the server's to choose from one period to the next.)
class Loopback {
public:
    Loopback(const std::vector<float>& signal, size_t record) : signal_(signal), record_(2 * record, 0.0f)
    {
        sem_init(&done_, 0, 0);
        jack_status_t status;
        player_ = jack_client_open("player", JackNoStartServer, &status);
        recorder_ = jack_client_open("recorder", JackNoStartServer, &status);
        if (!player_ || !recorder_)
            return;
        for (const char* n : {"to_l", "to_r"})
            to_.push_back(jack_port_register(player_, n, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        for (const char* n : {"from_l", "from_r"})
            from_.push_back(jack_port_register(recorder_, n, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback(player_, [](jack_nframes_t n, void* a) {
            return static_cast<Loopback*>(a)->play(n);
        }, this);
        jack_set_process_callback(recorder_, [](jack_nframes_t n, void* a) {
            return static_cast<Loopback*>(a)->record(n);
        }, this);
        jack_activate(player_);
        jack_activate(recorder_);
    }
    ~Loopback()
    {
        for (jack_client_t* c : {player_, recorder_})
            if (c)
                jack_client_close(c);
        sem_destroy(&done_);
    }
    bool open() const { return player_ && recorder_; }
    jack_client_t* get() const { return player_; }
    std::string to(const char* shortName) const { return std::string(jack_get_client_name(player_)) + ":" + shortName; }
    std::string from(const char* shortName) const
    {
        return std::string(jack_get_client_name(recorder_)) + ":" + shortName;
    }
    void go() { go_ = true; }
    void wait()
    {
        while (sem_wait(&done_) != 0 && errno == EINTR) {
        }
    }
    const std::vector<float>& recorded() const { return record_; }

private:
    int play(jack_nframes_t n)
    {
        const jack_nframes_t now = jack_last_frame_time(player_);
        float* out[2] = {static_cast<float*>(jack_port_get_buffer(to_[0], n)),
                         static_cast<float*>(jack_port_get_buffer(to_[1], n))};
        if (go_ && !started_) {
            first_ = now;
            started_ = true;
        }
        const size_t frames = signal_.size() / 2;
        for (jack_nframes_t i = 0; i < n; ++i) {
            const size_t at = started_ ? static_cast<size_t>(now + i - first_) : SIZE_MAX;
            for (int c = 0; c < 2; ++c)
                out[c][i] = at < frames ? signal_[2 * at + c] : 0.0f;
        }
        return 0;
    }

    int record(jack_nframes_t n)
    {
        const jack_nframes_t now = jack_last_frame_time(recorder_);
        const float* in[2] = {static_cast<const float*>(jack_port_get_buffer(from_[0], n)),
                              static_cast<const float*>(jack_port_get_buffer(from_[1], n))};
        if (!started_ || posted_)
            return 0;
        const size_t recordFrames = record_.size() / 2;
        for (jack_nframes_t i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>(now + i - first_);
            for (int c = 0; c < 2; ++c)
                if (at < recordFrames)
                    record_[2 * at + c] = in[c][i];
        }
        if (static_cast<size_t>(now + n - first_) >= recordFrames) {
            posted_ = true;
            sem_post(&done_);
        }
        return 0;
    }

    std::vector<float> signal_, record_;
    jack_client_t* player_ = nullptr;
    jack_client_t* recorder_ = nullptr;
    std::vector<jack_port_t*> to_, from_;
    std::atomic<bool> go_{false}, started_{false};
    bool posted_ = false;
    std::atomic<jack_nframes_t> first_{0};
    sem_t done_;
};

struct Setting {
    int rate, period;
};

class LiveAt : public testing::TestWithParam<Setting> {};

}  // namespace

// A file played through the effect and recorded is the render of it, and
// exactly as long.
TEST_P(LiveAt, PlayAndRecordGiveTheRendersSamples)
{
    const Setting s = GetParam();
    Server server(s.rate, s.period);
    ASSERT_TRUE(server.running()) << server.log();
    TempDir t;
    // Not a whole number of periods, so that the last one is partly the file.
    const size_t frames = static_cast<size_t>(s.rate) + 77;
    writeFile(t / "in.wav", signalOf(frames, s.rate, 1), s.rate);
    const Ended r = runLive(server, {"--quiet", "--play", t / "in.wav", "--record", t / "take.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("the file played through"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(s.period) + " frames per period"), std::string::npos) << r.out;
    SF_INFO info;
    const std::vector<float> take = readSamples(t / "take.wav", info);
    EXPECT_EQ(info.samplerate, s.rate);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<float> want = rendered(t, t / "in.wav");
    ASSERT_EQ(take.size(), want.size());
    EXPECT_TRUE(same(take.data(), want.data(), want.size()));
}

// A signal played into the ports by other clients and recorded from them:
// the render of it, after the graph's fixed delay (none, the three clients
// running in order in each period).
TEST_P(LiveAt, ThroughThePortsItIsTheRenderAfterTheGraphsDelay)
{
    const Setting s = GetParam();
    // (Made before the server, so that the server goes first, also when the
    // test fails: a client closed while a client of a server in sync mode
    // was killed waits on it for good.)
    std::optional<Loopback> made;
    Server server(s.rate, s.period, true);
    ASSERT_TRUE(server.running()) << server.log();
    reach(server);
    TempDir t;
    const size_t frames = static_cast<size_t>(s.rate);
    const std::vector<float> signal = signalOf(frames, s.rate, 2);
    writeFile(t / "in.wav", signal, s.rate);
    const std::vector<float> want = rendered(t, t / "in.wav");
    const size_t most = 4 * static_cast<size_t>(s.period);  // the longest delay looked for
    Loopback& loop = made.emplace(signal, frames + most);
    ASSERT_TRUE(loop.open());
    Live live(server, {"--quiet", "--name", "fx", "--in", loop.to("to_l"), "--in", loop.to("to_r"), "--out",
                       loop.from("from_l"), "--out", loop.from("from_r")});
    ASSERT_NE(live.firstLine().find("inputs in_l, in_r; outputs out_l, out_r"), std::string::npos)
        << live.firstLine() << live.err();
    // The ports carry pretty names for the server's front ends. (JACK keeps
    // them in one database for every server of the machine, which servers
    // side by side may hold busy: one not read is said, not failed.)
    char* value = nullptr;
    char* type = nullptr;
    const jack_port_t* in = jack_port_by_name(loop.get(), "fx:in_l");
    ASSERT_NE(in, nullptr);
    if (jack_get_property(jack_port_uuid(in), JACK_METADATA_PRETTY_NAME, &value, &type) == 0) {
        EXPECT_STREQ(value, "Morvek in L");
        jack_free(value);
        jack_free(type);
    } else {
        std::cout << "the server's metadata could not be read: the pretty name is not checked\n";
    }

    // Freewheeling, the server runs each period only once every client has
    // finished the one before, in the graph's order, however busy the
    // machine: no period is lost or run twice, as one can be on the clock.
    ASSERT_EQ(jack_set_freewheel(loop.get(), 1), 0);
    loop.go();
    loop.wait();
    jack_set_freewheel(loop.get(), 0);
    live.signal(SIGINT);
    std::string out;
    EXPECT_EQ(live.end(out), 0) << live.err();
    EXPECT_NE(out.find("stopped by SIGINT"), std::string::npos) << out;

    const std::vector<float>& got = loop.recorded();
    size_t delay = SIZE_MAX;
    for (size_t d = 0; d <= most && delay == SIZE_MAX; ++d)
        if (same(got.data() + 2 * d, want.data(), want.size()))
            delay = d;
    if (delay == SIZE_MAX) {
        // Where the signal came back, and how far it stayed the render.
        size_t onset = 0;
        while (onset < got.size() && got[onset] == 0.0f)
            ++onset;
        const size_t d = onset / 2;
        size_t k = 0;
        while (d <= most && k < want.size() && got[2 * d + k] == want[k])
            ++k;
        ADD_FAILURE() << "the signal came back after " << d << " frames, the render's frame " << k / 2
                      << " the first to differ there; the server said:\n" << server.log();
    }
    ASSERT_NE(delay, SIZE_MAX) << "no delay up to " << most << " frames gives the render";
    const std::vector<float> silence(2 * delay, 0.0f);
    EXPECT_TRUE(same(got.data(), silence.data(), silence.size()));
    std::cout << "the graph's delay at " << s.rate << " Hz, " << s.period << " frames per period: " << delay
              << " frames (" << static_cast<double>(delay) / s.period << " periods)\n";
    RecordProperty("delay_frames", static_cast<int>(delay));
}

INSTANTIATE_TEST_SUITE_P(Rates, LiveAt, testing::Values(Setting{48000, 256}, Setting{44100, 64}, Setting{96000, 1024}),
                         [](const testing::TestParamInfo<Setting>& i) {
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.period);
                         });

namespace {

// The file played in a loop, as long as a recording of `frames` frames:
// what the recording must hold.
std::vector<float> loopedRender(const TempDir& t, const std::vector<float>& file, size_t frames, int rate)
{
    std::vector<float> looped;
    while (looped.size() < 2 * frames)
        looped.insert(looped.end(), file.begin(), file.end());
    writeFile(t / "looped.wav", looped, rate);
    std::vector<float> want = rendered(t, t / "looped.wav");
    want.resize(2 * frames);
    return want;
}

// Ends a program playing `file` in a loop into t/take.wav with SIGINT: its
// last line says `says`, and the take is the render of the looped file.
void expectLoopedTake(Live& live, const std::string& says, const TempDir& t, const std::vector<float>& file)
{
    live.signal(SIGINT);
    std::string out;
    ASSERT_EQ(live.end(out), 0) << live.err();
    EXPECT_NE(out.find(says), std::string::npos) << out;
    SF_INFO info;
    const std::vector<float> take = readSamples(t / "take.wav", info);
    ASSERT_GT(take.size(), 0u);
    const std::vector<float> want = loopedRender(t, file, take.size() / 2, 48000);
    EXPECT_TRUE(same(take.data(), want.data(), want.size()));
}

}  // namespace

// The server's period changed while a file plays: the effect is told, and
// the recording goes on as if nothing happened; SIGINT then ends the
// program cleanly, the recording whole.
TEST(Live, APeriodChangeWhilePlayingChangesNothingHeard)
{
    Server server(48000, 256);
    ASSERT_TRUE(server.running()) << server.log();
    reach(server);
    TempDir t;
    const std::vector<float> file = signalOf(30011, 48000, 3);
    writeFile(t / "in.wav", file, 48000);
    Live live(server, {"--quiet", "--play", t / "in.wav", "--loop", "--record", t / "take.wav"});
    ASSERT_NE(live.firstLine().find("in a loop"), std::string::npos) << live.firstLine() << live.err();
    {
        jack_status_t status;
        jack_client_t* c = jack_client_open("resizer", JackNoStartServer, &status);
        ASSERT_NE(c, nullptr);
        // (Returns once every client has been told.)
        EXPECT_EQ(jack_set_buffer_size(c, 64), 0);
        jack_client_close(c);
    }
    waitPeriods(200, 64);
    expectLoopedTake(live, "at 48000 Hz, 64 frames per period: stopped by SIGINT", t, file);
}

// The server killed under the client: the program says so and fails, the
// recording made until then kept whole.
TEST(Live, TheServerGoingAwayEndsTheProgramWithTheRecordingKept)
{
    Server server(48000, 256);
    ASSERT_TRUE(server.running()) << server.log();
    TempDir t;
    const std::vector<float> file = signalOf(20000, 48000, 4);
    writeFile(t / "in.wav", file, 48000);
    Live live(server, {"--quiet", "--play", t / "in.wav", "--loop", "--record", t / "take.wav"});
    ASSERT_NE(live.firstLine().find("running"), std::string::npos) << live.err();
    reach(server);
    waitPeriods(100);
    server.stop(SIGKILL);
    std::string out;
    EXPECT_EQ(live.end(out), 7);
    EXPECT_NE(out.find("the server went away"), std::string::npos) << out;
    EXPECT_NE(live.err().find("morvek: error: JACK server '" + server.name() + "': went away after "),
              std::string::npos)
        << live.err();
    SF_INFO info;
    const std::vector<float> take = readSamples(t / "take.wav", info);
    EXPECT_GE(take.size(), 2u * 100 * 256);
    const std::vector<float> want = loopedRender(t, file, take.size() / 2, 48000);
    EXPECT_TRUE(same(take.data(), want.data(), want.size()));
}

// Each failure its class and one line naming what is wrong; no recording
// left behind.
TEST(Live, FailuresSayWhatIsWrongAndLeaveNothing)
{
    std::optional<Server> made;
    Server& server = made.emplace(48000, 256);
    ASSERT_TRUE(server.running()) << server.log();
    reach(server);
    TempDir t;
    writeFile(t / "in.wav", signalOf(1000, 48000, 5), 48000);
    writeFile(t / "44k.wav", signalOf(1000, 44100, 5), 44100);
    std::ofstream(t / "text.wav") << "not audio";
    jack_status_t status;
    jack_client_t* taken = jack_client_open("taken", JackNoStartServer, &status);
    ASSERT_NE(taken, nullptr);
    const std::string rec = t / "take.wav";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"--name", "taken", "--record", rec}, 7, "the client name 'taken' is taken"},
        {{"--in", "nosuch:port", "--record", rec}, 7, "--in nosuch:port: no such port on the JACK server"},
        {{"--out", "system:capture_1", "--record", rec}, 7, "--out system:capture_1: sends audio"},
        {{"--in", "a:1", "--in", "b:2", "--in", "c:3"}, 2, "--in is given 3 times, and the client has 2 inputs"},
        {{"--plugin", kBroken + "/broken_no_inputs.so", "--record", rec}, 3, "has no audio inputs"},
        {{"--play", t / "missing.wav", "--record", rec}, 4, "missing.wav"},
        {{"--play", t / "text.wav", "--record", rec}, 4, "text.wav"},
        {{"--play", t / "44k.wav", "--record", rec}, 4, "is at 44100 Hz, and the JACK server"},
        {{"--loop"}, 2, "--loop repeats the file --play names"},
        {{"--record", t / "nofolder/take.wav"}, 5, "nofolder"},
    };
    for (const auto& c : cases) {
        const Ended r = runLive(server, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.rfind("morvek: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(rec)) << c.args[0];
    }
    jack_client_close(taken);

    // No server of that name.
    server.stop(SIGTERM);
    const Ended r = runLive(server, {"--record", rec});
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_NE(r.err.find("morvek: error: JACK server '" + server.name() + "': no JACK server is running"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(rec));
    made.reset();

    // An effect that refuses the server's rate.
    Server low(4000, 256);
    ASSERT_TRUE(low.running()) << low.log();
    const Ended refused = runLive(low, {"--plugin", kBroken + "/broken_refuses_low_rates.so", "--record", rec});
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_NE(refused.err.find("the effect refuses the sample rate of 4000 Hz"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(rec));
}

namespace {

// A PipeWire daemon of the test's own, headless: its own runtime folder, no
// session bus, no session manager; JACK clients reach it through pw-jack.
// Ready once its socket appears in the folder.
class PipeWire {
public:
    PipeWire()
    {
        if (access("/usr/bin/pipewire", X_OK) != 0 || access("/usr/bin/pw-jack", X_OK) != 0)
            return;
        kind_.emplace(true);
        chmod(dir_.path.c_str(), 0700);
        // (PipeWire's JACK library's own leaks are not the program's: the
        // sanitizer build's leak check is off for the runs that load it.)
        env_ = {"XDG_RUNTIME_DIR=" + dir_.path.string(), "ASAN_OPTIONS=detect_leaks=0"};
        const int watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(watch, dir_.path.c_str(), IN_CREATE);
        pid_ = start({"pipewire"}, env_, log_ / "out", log_ / "err", nullptr, true);
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        while (!running_) {
            pollfd p[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR)
                continue;
            if (p[1].revents)
                break;
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && std::string(e->name) == "pipewire-0")
                    running_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        close(watch);
        close(ended);
    }
    ~PipeWire()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_);
        }
    }
    bool installed() const { return pid_ > 0; }
    bool running() const { return running_; }
    const std::vector<std::string>& env() const { return env_; }
    std::string log() const { return slurp(log_ / "err"); }
    // One of the daemon's settings changed (clock.force-quantum, ...).
    void set(const std::string& key, const std::string& value) const
    {
        std::string said;
        EXPECT_EQ(shell("env " + env_[0] + " pw-metadata -n settings 0 " + key + " " + value, said), 0) << said;
    }

private:
    std::optional<KindLock> kind_;  // (made first, let go last)
    TempDir dir_, log_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace

// Under PipeWire's JACK (pw-jack): a file played through and recorded is
// the render of it, also when PipeWire's period (its quantum) changes
// while it plays; the change is known to have reached the graph once a
// second run, started after it, says it runs at the new period and has
// played its file through.
TEST(Live, UnderPipeWireItIsTheRenderAlsoWhenThePeriodChanges)
{
    PipeWire pw;
    if (!pw.installed())
        GTEST_SKIP() << "PipeWire (pipewire, pipewire-jack) is not installed: not checked under it";
    ASSERT_TRUE(pw.running()) << pw.log();
    TempDir t;
    const std::vector<float> file = signalOf(20011, 48000, 6);
    writeFile(t / "in.wav", file, 48000);
    {
        const Ended r = [&] {
            Live live(pw.env(), {"pw-jack"}, {"--quiet", "--play", t / "in.wav", "--record", t / "once.wav"});
            Ended e;
            e.code = live.end(e.out);
            e.err = live.err();
            return e;
        }();
        ASSERT_EQ(r.code, 0) << r.err;
        SF_INFO info;
        const std::vector<float> take = readSamples(t / "once.wav", info);
        const std::vector<float> want = rendered(t, t / "in.wav");
        ASSERT_EQ(take.size(), want.size());
        EXPECT_TRUE(same(take.data(), want.data(), want.size()));
    }

    Live live(pw.env(), {"pw-jack"}, {"--quiet", "--play", t / "in.wav", "--loop", "--record", t / "take.wav"});
    ASSERT_NE(live.firstLine().find("in a loop"), std::string::npos) << live.firstLine() << live.err();
    pw.set("clock.force-quantum", "128");
    {
        Live second(pw.env(), {"pw-jack"}, {"--quiet", "--name", "second", "--play", t / "in.wav"});
        EXPECT_NE(second.firstLine().find("128 frames per period"), std::string::npos) << second.firstLine();
        std::string out;
        EXPECT_EQ(second.end(out), 0) << second.err();
    }
    expectLoopedTake(live, "128 frames per period: stopped by SIGINT", t, file);
}

// Under PipeWire, whose rate can change while clients run: the effect is
// retuned and the program runs on at the new rate; while it records, it
// ends there, with the recording kept and the reason said.
TEST(Live, UnderPipeWireANewRateRetunesTheEffectOrEndsARecording)
{
    PipeWire pw;
    if (!pw.installed())
        GTEST_SKIP() << "PipeWire (pipewire, pipewire-jack) is not installed: not checked under it";
    ASSERT_TRUE(pw.running()) << pw.log();
    TempDir t;
    writeFile(t / "44k.wav", signalOf(8000, 44100, 7), 44100);

    Live listening(pw.env(), {"pw-jack"}, {"--quiet"});
    Live recording(pw.env(), {"pw-jack"}, {"--quiet", "--name", "recorder", "--record", t / "take.wav"});
    ASSERT_NE(listening.firstLine().find("at 48000 Hz"), std::string::npos) << listening.firstLine();
    ASSERT_NE(recording.firstLine().find("at 48000 Hz"), std::string::npos) << recording.firstLine();
    pw.set("clock.force-rate", "44100");

    // The recording ends by itself.
    std::string out;
    EXPECT_EQ(recording.end(out), 7) << recording.err();
    EXPECT_NE(out.find("the server changed its rate to 44100 Hz"), std::string::npos) << out;
    EXPECT_NE(recording.err().find("changed its rate from 48000 to 44100 Hz, which a recording cannot follow; what "
                                   "was recorded until then was kept"),
              std::string::npos)
        << recording.err();
    SF_INFO info;
    readSamples(t / "take.wav", info);
    EXPECT_EQ(info.samplerate, 48000);

    // The graph runs at 44.1 kHz once a file at that rate plays through it.
    {
        Live second(pw.env(), {"pw-jack"}, {"--quiet", "--name", "second", "--play", t / "44k.wav"});
        EXPECT_NE(second.firstLine().find("at 44100 Hz"), std::string::npos) << second.firstLine() << second.err();
        EXPECT_EQ(second.end(out), 0) << second.err();
    }
    listening.signal(SIGINT);
    EXPECT_EQ(listening.end(out), 0) << listening.err();
    EXPECT_NE(out.find(" at 44100 Hz, "), std::string::npos) << out;
    EXPECT_NE(out.find("stopped by SIGINT"), std::string::npos) << out;
}
