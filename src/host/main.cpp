// morvek: renders audio files through a VST 2.x effect, shows what a host
// learns of an effect, and plays the built-in demo through Morvek.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyze.h"
#include "audiofile.h"
#include "demo.h"
#include "failure.h"
#include "loader.h"
#include "render.h"

using namespace morvek::host;

namespace {

// What the program is doing, for the messages of the signal and exit
// handlers; set before each command, in fixed storage that a signal handler
// may read. finished is set once the program is done.
char doing[1024] = "starting";
char modulePath[1024] = "the module";
bool finished = false;
bool scanning = false;  // in the child that scans a module, whose parent reports a crash

const char* kFooter =
    "Exit codes:\n"
    "  0  success\n"
    "  2  usage: the command line is wrong\n"
    "  3  module: the effect module cannot be loaded, is not a usable VST 2.x effect,\n"
    "     or ended the program\n"
    "  4  input: the input file cannot be read, is truncated or holds a non-finite\n"
    "     sample, or its channels do not fit the effect\n"
    "  5  output: the output file cannot be written\n"
    "  6  processing: the effect failed while processing\n";

// A signal's name, for the messages; safe in a signal handler.
const char* signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGQUIT: return "SIGQUIT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    default: return "a signal";
    }
}

// The summary is part of the result: one that cannot be written fails.
void flushStdout()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(Exit::output, "standard output: cannot be written (%s)", std::strerror(errno));
}

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The Morvek module built or installed beside this program.
std::string defaultPlugin()
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string dir = ".";
    if (n > 0) {
        self.resize(static_cast<size_t>(n));
        dir = self.substr(0, self.find_last_of('/'));
    }
    std::vector<std::string> candidates = {dir + "/morvekvst.so", dir + "/../lib/vst/morvekvst.so"};
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(std::string(home) + "/.vst/morvekvst.so");
    for (const std::string& c : candidates)
        if (isFile(c))
            return c;
    return candidates.front();
}

// A time as minutes and seconds to the tenth, rounded once: 59.97 s is
// 1:00.0.
std::string clock(double seconds)
{
    const long long tenths = std::llround(seconds * 10);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", tenths / 600, tenths % 600 / 10, tenths % 10);
    return buf;
}

// The progress line on a terminal: percentage, position, speed.
Progress progressLine()
{
    return [](long long done, long long total, int rate, double wall) {
        const double at = static_cast<double>(done) / rate;
        const double speed = wall > 0 ? at / wall : 0;
        if (total > 0)
            std::fprintf(stderr, "\r\033[K%3.0f%%  %s / %s  %.0fx real time",
                         100.0 * static_cast<double>(done) / static_cast<double>(total), clock(at).c_str(),
                         clock(static_cast<double>(total) / rate).c_str(), speed);
        else
            std::fprintf(stderr, "\r\033[K%s  %.0fx real time", clock(at).c_str(), speed);
        std::fflush(stderr);
    };
}

void setText(char (&to)[1024], const std::string& text);

// A folder that must exist: one line saying it does not, or is no folder.
void requireFolder(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            fail(Exit::output, "%s: the folder does not exist", path.c_str());
        fail(Exit::output, "%s: the folder cannot be reached (%s)", path.c_str(), std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: is not a folder", path.c_str());
}

// A batch: each input rendered into a folder by a child process of its own
// (its own instance of the effect, and a module that crashes or ends its
// process takes only that file with it), several at once. A signal that
// ends the program only marks the batch interrupted and wakes its loop
// (through batchWake, a pipe it polls), which then ends the renders itself:
// a handler neither waits nor reaps.
constexpr int kMostJobs = 256;
volatile sig_atomic_t batchRunning = 0;      // in the batch's parent process
volatile sig_atomic_t batchInterrupted = 0;  // the signal that ended it
int batchWake[2] = {-1, -1};
char batchFolder[1024] = "";

// Each child's progress and what it has published, in memory shared with
// the parent, which draws one line for the whole batch and counts the
// files written also when it is interrupted.
struct JobProgress {
    std::atomic<long long> done{0}, total{0};
    std::atomic<int> rate{0};
    Delivered delivered;
};

struct Job {
    std::string input, output;  // output empty: the input names no file
    double seconds = 0;         // of audio, for the progress line
    pid_t pid = -1;
    int out = -1, err = -1;  // the child's standard output and error, read by the parent
    std::string outText, errText;
    int code = -1;
};

void runRender(RenderOptions options, bool quiet)
{
    Progress progress;
    const bool showProgress = !quiet && isatty(STDERR_FILENO);
    if (showProgress)
        progress = progressLine();
    const RenderSummary s = render(options, progress);
    if (showProgress)
        std::fprintf(stderr, "\r\033[K");
    // With the audio on standard output, the summary goes beside the progress.
    if (options.output == "-") {
        std::fprintf(stderr, "%s\n", describe(s).c_str());
        return;
    }
    std::printf("%s\n", describe(s).c_str());
    flushStdout();
}

// The output each input of a batch is written as: its name in the folder,
// with the extension of --format or its own. Two inputs that would give the
// same name are refused before anything is written. An input without an
// extension keeps its name (".hidden" too), and without --format is written
// in its own file's type, which its render finds; one that names no file
// ("dir/", "") gets no output and fails as the input it is.
std::vector<Job> batchJobs(const std::vector<std::string>& inputs, const std::string& folder,
                           const std::string& format)
{
    requireFolder(folder);
    std::vector<Job> jobs;
    for (const std::string& in : inputs) {
        if (in == "-")
            fail(Exit::usage, "-: standard input cannot be rendered into a folder; give an OUTPUT instead");
        Job j;
        j.input = in;
        const std::string name = in.substr(in.find_last_of('/') + 1);
        if (!name.empty()) {
            const std::string ext = extensionAsWritten(name);
            const std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
            const std::string type = format.empty() ? ext : format;
            j.output = folder + "/" + stem + (type.empty() ? "" : "." + type);
            if (!type.empty())
                formatForType(outputType(j.output, format), j.output,
                              format.empty() ? "; give --format to write the batch as one of them" : "");
            for (const Job& other : jobs)
                if (other.output == j.output)
                    fail(Exit::usage, "%s: %s and %s would both be written there; rename one or render them apart",
                         j.output.c_str(), other.input.c_str(), in.c_str());
        }
        jobs.push_back(j);
    }
    return jobs;
}

// The seconds of audio an input holds, 0 when it cannot be opened (its
// render says why).
double secondsOf(const RenderOptions& base, const std::string& input)
{
    RenderOptions o = base;
    o.input = input;
    SF_INFO info;
    try {
        const InputFile f = openRenderInput(o, info);
        return info.frames > 0 && info.frames < SF_COUNT_MAX ? static_cast<double>(info.frames) / info.samplerate
                                                             : 0;
    } catch (const Failure&) {
        return 0;
    }
}

// The batch's progress line, measured in audio: the files done, the share
// of the whole batch's audio done (a file that has finished, rendered or
// failed, counts whole), that and the whole as times, and the speed.
void drawBatchProgress(const std::vector<Job>& jobs, const JobProgress* progress, size_t completed,
                       double wall)
{
    double position = 0, whole = 0, rendered = 0;
    for (size_t k = 0; k < jobs.size(); ++k) {
        const int rate = progress[k].rate;
        const double done = rate > 0 ? static_cast<double>(progress[k].done) / rate : 0;
        rendered += done;
        whole += jobs[k].seconds;
        position += jobs[k].code >= 0 ? jobs[k].seconds : std::min(done, jobs[k].seconds);
    }
    const double share =
        whole > 0 ? position / whole : static_cast<double>(completed) / static_cast<double>(jobs.size());
    std::fprintf(stderr, "\r\033[K%zu of %zu files  %3.0f%%  %s / %s of audio  %.0fx real time", completed,
                 jobs.size(), 100.0 * share, clock(position).c_str(), clock(whole).c_str(),
                 wall > 0 ? rendered / wall : 0);
    std::fflush(stderr);
}

// Reads what a child wrote, without blocking; false once both ends closed.
bool drain(Job& j)
{
    for (int* fd : {&j.out, &j.err}) {
        if (*fd < 0)
            continue;
        char buf[4096];
        const ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0)
            (fd == &j.out ? j.outText : j.errText).append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(*fd);
            *fd = -1;
        }
    }
    return j.out >= 0 || j.err >= 0;
}

// A child's render of one job: its output's name settled, the render, its
// summary line on the child's standard output or its error line on its
// standard error; the exit code of its class.
[[noreturn]] void renderJob(const Job& j, RenderOptions o, JobProgress& mine)
{
    setText(doing, "rendering " + (j.output.empty() ? j.input : j.output));
    o.input = j.input;
    o.output = j.output;
    try {
        if (o.output.empty() || outputType(o.output, o.format).empty()) {
            // Only the input itself tells what it is.
            SF_INFO info;
            const InputFile f = openRenderInput(o, info);
            if (o.output.empty())
                fail(Exit::input, "%s: names no file", shownName(j.input, false).c_str());
            o.format = typeOfFormat(info.format);
        }
        const RenderSummary r = render(o, [&mine](long long done, long long total, int rate, double) {
            mine.done = done;
            mine.total = total;
            mine.rate = rate;
        });
        mine.done = r.frames;
        mine.rate = r.rate;
        if (r.dryRun)
            std::printf("%s\n", describe(r).c_str());
        else
            std::printf("%s: %s\n", escaped(j.output).c_str(), describe(r).c_str());
        std::fflush(stdout);
    } catch (const Failure& f) {
        std::fprintf(stderr, "morvek: error: %s\n", escaped(f.what()).c_str());
        std::fflush(stderr);
        _exit(static_cast<int>(f.code()));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "morvek: error: %s: out of memory\n", escaped(j.input).c_str());
        std::fflush(stderr);
        _exit(static_cast<int>(Exit::processing));
    }
    _exit(ferror(stdout) ? static_cast<int>(Exit::output) : 0);
}

// An interrupted batch: every render still running is ended (continued
// first, should it be stopped, so that it can end) and waited for; each
// removes what it staged. The files its renders published are whole and
// stay, also those of renders that were ending when the signal came, and
// one line says how many there are.
int endInterruptedBatch(std::vector<Job>& jobs, const JobProgress* progress, bool showProgress)
{
    for (const Job& j : jobs)
        if (j.pid > 0) {
            kill(j.pid, SIGTERM);
            kill(j.pid, SIGCONT);
        }
    for (Job& j : jobs)
        if (j.pid > 0) {
            while (waitpid(j.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            j.pid = 0;
        }
    size_t written = 0;
    for (size_t k = 0; k < jobs.size(); ++k)
        written += progress[k].delivered.files > 0;
    if (showProgress)
        std::fprintf(stderr, "\r\033[K");
    std::fflush(stdout);
    const int sig = batchInterrupted;
    std::fprintf(stderr, "morvek: error: interrupted by %s while rendering into %s; %zu of %zu files were written, "
                 "the others not at all\n", signalName(sig), batchFolder, written, jobs.size());
    return 128 + sig;
}

// Renders every job, `parallel` at once. Each file's summary line is printed
// as it finishes (its error line, on standard error, if it failed); then a
// total, and the failures again. The exit code is the largest of the
// failures' codes, 0 when none failed.
int runBatch(std::vector<Job> jobs, const RenderOptions& base, int parallel, bool quiet)
{
    void* shared = mmap(nullptr, jobs.size() * sizeof(JobProgress), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe2(batchWake, O_CLOEXEC | O_NONBLOCK) != 0)
        fail(Exit::processing, "%s: the batch cannot be started (%s)", batchFolder, std::strerror(errno));
    JobProgress* progress = static_cast<JobProgress*>(shared);
    for (size_t k = 0; k < jobs.size(); ++k)
        new (&progress[k]) JobProgress;
    const bool showProgress = !quiet && isatty(STDERR_FILENO);
    if (showProgress)
        for (Job& j : jobs)
            j.seconds = secondsOf(base, j.input);
    const auto started = std::chrono::steady_clock::now();
    auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    batchRunning = 1;
    size_t next = 0, completed = 0;
    int running = 0, worst = 0;
    double audio = 0;
    std::vector<std::string> failures;
    std::fflush(stdout);
    std::fflush(stderr);
    while (completed < jobs.size() && !batchInterrupted) {
        while (running < parallel && next < jobs.size() && !batchInterrupted) {
            Job& j = jobs[next];
            int out[2], err[2];
            if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
                fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(errno));
            // The signals that end the program wait until the child knows
            // it is a render of its own, whose handler ends it alone.
            sigset_t ending, saved;
            sigemptyset(&ending);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
                sigaddset(&ending, sig);
            sigprocmask(SIG_BLOCK, &ending, &saved);
            const pid_t pid = fork();
            if (pid < 0) {
                const int error = errno;
                sigprocmask(SIG_SETMASK, &saved, nullptr);
                fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(error));
            }
            if (pid == 0) {
                // Its output and error go to the parent's pipes before an
                // ending signal can reach it: the parent reports an
                // interrupted batch itself, in one line.
                batchRunning = 0;
                countDeliveredIn(&progress[next].delivered);
                dup2(out[1], STDOUT_FILENO);
                dup2(err[1], STDERR_FILENO);
                sigprocmask(SIG_SETMASK, &saved, nullptr);
                renderJob(j, base, progress[next]);
            }
            sigprocmask(SIG_SETMASK, &saved, nullptr);
            close(out[1]);
            close(err[1]);
            j.pid = pid;
            j.out = out[0];
            j.err = err[0];
            fcntl(j.out, F_SETFL, O_NONBLOCK);
            fcntl(j.err, F_SETFL, O_NONBLOCK);
            ++next;
            ++running;
        }
        std::vector<struct pollfd> fds = {{batchWake[0], POLLIN, 0}};
        for (const Job& j : jobs)
            if (j.pid > 0)
                for (int fd : {j.out, j.err})
                    if (fd >= 0)
                        fds.push_back({fd, POLLIN, 0});
        if (!batchInterrupted && poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(errno));
        for (size_t k = 0; k < jobs.size() && !batchInterrupted; ++k) {
            Job& j = jobs[k];
            if (j.pid <= 0 || drain(j))
                continue;
            int status = 0;
            pid_t reaped;
            while ((reaped = waitpid(j.pid, &status, 0)) < 0 && errno == EINTR && !batchInterrupted) {
            }
            if (reaped != j.pid && batchInterrupted)
                break;  // ended below with the others
            j.pid = 0;
            --running;
            ++completed;
            j.code = WIFEXITED(status) ? WEXITSTATUS(status) : static_cast<int>(Exit::module);
            std::string err = j.errText;
            if (WIFSIGNALED(status) && err.empty())
                err = "morvek: error: " + escaped(shownName(j.input, false)) + ": the render ended with signal " +
                      std::to_string(WTERMSIG(status)) + " (" + signalName(WTERMSIG(status)) + ")\n";
            if (showProgress)
                std::fprintf(stderr, "\r\033[K");
            if (j.code == 0) {
                if (progress[k].rate > 0)
                    audio += static_cast<double>(progress[k].done) / progress[k].rate;
                std::fputs(j.outText.c_str(), stdout);
                std::fflush(stdout);
            } else {
                if (err.empty())
                    err = "morvek: error: " + escaped(shownName(j.input, false)) + ": failed with exit code " +
                          std::to_string(j.code) + "\n";
                std::fputs(err.c_str(), stderr);
                failures.push_back(err);
                worst = std::max(worst, j.code);
            }
        }
        if (showProgress && !batchInterrupted)
            drawBatchProgress(jobs, progress, completed, wall());
    }
    if (batchInterrupted)
        return endInterruptedBatch(jobs, progress, showProgress);
    batchRunning = 0;
    if (showProgress)
        std::fprintf(stderr, "\r\033[K");
    const size_t done = jobs.size() - failures.size();
    const std::string failed = failures.empty() ? "" : ", " + std::to_string(failures.size()) + " failed:";
    if (base.dryRun)
        std::printf("checked %zu of %zu file%s (%s of audio)%s\n", done, jobs.size(), jobs.size() == 1 ? "" : "s",
                    clock(audio).c_str(), failed.c_str());
    else
        std::printf("rendered %zu of %zu file%s (%s of audio) in %.2f s (%.0fx real time)%s\n", done, jobs.size(),
                    jobs.size() == 1 ? "" : "s", clock(audio).c_str(), wall(), wall() > 0 ? audio / wall() : 0.0,
                    failed.c_str());
    flushStdout();
    for (const std::string& f : failures)
        std::fputs(f.c_str(), stderr);
    munmap(shared, jobs.size() * sizeof(JobProgress));
    return worst;
}

// What the scan is doing, in memory shared with the scanning child, so
// that a crash can be told with its step.
struct ScanStep {
    char text[64];
};
ScanStep* scanStep = nullptr;

void step(const char* what)
{
    if (scanStep)
        std::snprintf(scanStep->text, sizeof scanStep->text, "%s", what);
}

void scan(const std::string& path)
{
    step("loading it");
    Module module(path);
    step("calling its entry point");
    Instance inst(module, Instance::Use::scan);
    step("reading its descriptor and texts");
    const AEffect* e = inst.effect();
    std::printf("module:      %s\n", path.c_str());
    std::printf("effect:      \"%s\"\n", inst.text(effGetEffectName).c_str());
    std::printf("vendor:      \"%s\"\n", inst.text(effGetVendorString).c_str());
    std::printf("product:     \"%s\"\n", inst.text(effGetProductString).c_str());
    std::printf("unique ID:   '%s' (0x%08x)\n", idChars(e->uniqueID).c_str(),
                static_cast<unsigned>(e->uniqueID));
    std::printf("version:     %d\n", e->version);
    std::printf("inputs:      %d\n", e->numInputs);
    std::printf("outputs:     %d\n", e->numOutputs);
    if (e->numInputs == 0)
        std::printf("kind:        an instrument: no audio inputs, %d output%s (render needs an effect)\n",
                    e->numOutputs, e->numOutputs == 1 ? "" : "s");
    else
        std::printf("kind:        an effect\n");
    std::printf("flags:       0x%x (%s)\n", static_cast<unsigned>(e->flags), describeFlags(e->flags).c_str());
    std::printf("programs:    %d\n", e->numPrograms);
    std::printf("parameters:  %d\n", e->numParams);
    std::printf("latency:     %d frames\n", e->initialDelay);
    step("opening it");
    const intptr_t opened = inst.dispatch(effOpen);
    step("setting the rate");
    const intptr_t rated = inst.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    std::printf("open:        %ld\n", static_cast<long>(opened));
    std::printf("rate 48 kHz: %ld\n", static_cast<long>(rated));
    step("closing it");
}


constexpr int kScanSeconds = 10;

// Scans the module in a child process, as DAWs' scanners do: a module that
// crashes, hangs or ends the program while being scanned is reported on one
// line, and what it printed is shown only when the scan succeeded.
void runInfo(const std::string& path)
{
    void* shared = mmap(nullptr, sizeof(ScanStep), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        fail(Exit::module, "%s: cannot be scanned (%s)", path.c_str(), std::strerror(errno));
    scanStep = static_cast<ScanStep*>(shared);
    step("starting");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        fail(Exit::module, "%s: cannot be scanned (%s)", path.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0)
        fail(Exit::module, "%s: cannot be scanned (%s)", path.c_str(), std::strerror(errno));
    if (child == 0) {
        scanning = true;
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        try {
            scan(path);
            std::fflush(stdout);
        } catch (const Failure& f) {
            std::fflush(stdout);
            std::fprintf(stderr, "morvek: error: %s\n", escaped(f.what()).c_str());
            std::fflush(stderr);
            _exit(static_cast<int>(f.code()));
        }
        _exit(0);
    }
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kScanSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (timedOut)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string during = scanStep->text;
    if (timedOut)
        fail(Exit::module, "%s: did not answer within %d s while %s", path.c_str(), kScanSeconds, during.c_str());
    if (WIFSIGNALED(status))
        fail(Exit::module, "%s: crashed with signal %d (%s) while %s", path.c_str(), WTERMSIG(status),
             signalName(WTERMSIG(status)), during.c_str());
    if (WEXITSTATUS(status) != 0) {
        finished = true;  // the child has said why
        std::exit(WEXITSTATUS(status));
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void runDemo(const std::string& dir, bool quiet)
{
    requireFolder(dir);
    RenderOptions o;
    o.plugin = defaultPlugin();
    o.input = dir + "/morvek-demo-dry.wav";
    o.output = dir + "/morvek-demo-wet.wav";
    // Load the module first, so that a missing module writes nothing at all.
    { Module probe(o.plugin); }
    writeFloatFile(o.input, demoClip(), 2, kDemoRate);
    runRender(o, quiet);
    std::printf("dry: %s\nwet: %s\n", o.input.c_str(), o.output.c_str());
}


void setText(char (&to)[1024], const std::string& text)
{
    const std::string shown = escaped(text);
    const size_t n = std::min(shown.size(), sizeof to - 1);
    std::memcpy(to, shown.data(), n);
    to[n] = '\0';
}

void say(const char* text)
{
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void sayNumber(long long n)
{
    char digits[24];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && at > 0);
    say(digits + at);
}

// The end of the line of a command cut short: what it had delivered (files
// published, or part of standard output), or that nothing was written.
void sayDelivered()
{
    const Delivered& d = delivered();
    const long long bytes = d.bytesToStdout, files = d.files;
    say("; ");
    if (bytes > 0) {
        sayNumber(bytes);
        say(" bytes had reached standard output\n");
    } else if (files > 0) {
        sayNumber(files);
        say(files == 1 ? " file had been written\n" : " files had been written\n");
    } else {
        say("nothing was written\n");
    }
}

// A signal that ends the program: no staged file is left, one line says
// what was interrupted, and the exit status is the shell's for the signal.
// A batch's parent only marks the batch interrupted and wakes it; the
// batch ends its renders itself, outside the handler.
void onEndingSignal(int sig)
{
    if (batchRunning) {
        if (!batchInterrupted)
            batchInterrupted = sig;
        const char wake = 1;
        const ssize_t ignored = write(batchWake[1], &wake, 1);
        (void)ignored;
        return;
    }
    removeStagedNames();
    say("morvek: error: interrupted by ");
    say(signalName(sig));
    say(" while ");
    say(doing);
    sayDelivered();
    _exit(128 + sig);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A crash (of the module, as a rule): no staged file is left, and the
// signal then takes its course. Under a sanitizer, which reports crashes
// itself, it is not installed.
void onCrash(int sig)
{
    removeStagedNames();
    if (!scanning) {
        say("morvek: error: crashed while ");
        say(doing);
        sayDelivered();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

// exit() called before the program is done can only be the module's: it is
// a failure, not the success its status might claim.
void onExit()
{
    if (finished)
        return;
    removeStagedNames();
    say("morvek: error: ");
    say(modulePath);
    say(": the module ended the program while ");
    say(doing);
    say("\n");
    _exit(static_cast<int>(Exit::module));
}

void installHandlers()
{
    struct sigaction ending {};
    ending.sa_handler = onEndingSignal;
    sigemptyset(&ending.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaction(sig, &ending, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct sigaction crash {};
    crash.sa_handler = onCrash;
    sigemptyset(&crash.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &crash, nullptr);
#endif
    morvek::host::setExitGuard(onExit);
}

int run(int argc, char** argv);

// --raw-format ENCODING:CHANNELS:RATE into the options; a field that is
// wrong, or a number out of its range, is named.
void parseRawFormat(const std::string& text, RenderOptions& ro)
{
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        fields.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    const std::string shown = escaped(text);
    if (fields.size() != 3)
        fail(Exit::usage, "--raw-format %s: expected ENCODING:CHANNELS:RATE, e.g. pcm16:2:44100 (see 'morvek render "
             "--help')", shown.c_str());
    const std::string& enc = fields[0];
    if (enc != "pcm16" && enc != "pcm24" && enc != "float")
        fail(Exit::usage, "--raw-format %s: the ENCODING '%s' is not one of pcm16, pcm24, float", shown.c_str(),
             escaped(enc).c_str());
    // A whole number from low to high: digits only (no sign, no space), and
    // one too large for any type is out of range, not wrapped.
    auto number = [&](const std::string& field, const char* name, long long low, long long high) {
        const bool digits = !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        errno = 0;
        const long long v = digits ? std::strtoll(field.c_str(), nullptr, 10) : -1;
        if (!digits || errno == ERANGE || v < low || v > high)
            fail(Exit::usage, "--raw-format %s: %s must be a whole number from %lld to %lld, not '%s'", shown.c_str(),
                 name, low, high, escaped(field).c_str());
        return static_cast<int>(v);
    };
    ro.rawChannels = number(fields[1], "CHANNELS", 1, 64);
    ro.rawRate = number(fields[2], "RATE", 1, 10000000);
    ro.rawSubtype = enc == "pcm16" ? SF_FORMAT_PCM_16 : enc == "pcm24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
}

}  // namespace

int main(int argc, char** argv)
{
    installHandlers();
    const int code = run(argc, argv);
    finished = true;
    return code;
}

namespace {

int run(int argc, char** argv)
{
    CLI::App app{"morvek: render audio files through a VST 2.x effect (by default Morvek), "
                 "show what an effect is, or hear the built-in demo.",
                 "morvek"};
    app.set_version_flag("--version", std::string("morvek ") + MORVEK_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);

    RenderOptions ro;
    std::string encoding, outDir;
    std::vector<std::string> files;
    int jobs = static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, static_cast<long>(kMostJobs)));
    bool quiet = false;
    auto* render = app.add_subcommand("render", "Render INPUT through the effect into OUTPUT, or many INPUTs into a folder");
    render->add_option("--plugin", ro.plugin, "The VST 2.x module (default: Morvek beside this program)");
    render->add_option("--block", ro.block, "Frames per audio callback, 1 to 65536")
        ->check(CLI::Range(1, 65536))->default_val(512);
    render->add_option("--encoding", encoding, "Output encoding (default: the input's)")
        ->check(CLI::IsMember({"pcm16", "pcm24", "float"}));
    std::string dither = "none";
    render->add_option("--dither", dither,
                       "Dither for integer output: none (the default: every render exact and repeatable) or "
                       "tpdf (triangular, +-1 LSB, from a fixed seed, so renders repeat)")
        ->check(CLI::IsMember({"none", "tpdf"}))->default_val("none");
    render->add_option("--format", ro.format,
                       "Output file type: wav, aiff, flac, ogg, opus, mp3, au, caf, w64, rf64, raw, ... "
                       "(default: OUTPUT's extension; with --out-dir, the input's)");
    auto* bitrate = render->add_option("--bitrate", ro.mp3.kbps,
                                       "MP3 output at this constant bit rate in kbps: 32 to 320 at 32 kHz and "
                                       "up, 8 to 160 at 16 to 24 kHz, 8 to 64 below (default: a variable bit "
                                       "rate, --quality 2)")
                        ->check(CLI::Range(8, 320));
    render->add_option("--quality", ro.mp3.quality,
                       "MP3 output at a variable bit rate of this quality, 0 (best) to 9 (default: 2, about "
                       "190 kbps)")
        ->check(CLI::Range(0, 9))
        ->excludes(bitrate);
    std::string rawFormat;
    render->add_option("--raw-format", rawFormat,
                       "The input is raw samples (from a pipe, say): ENCODING:CHANNELS:RATE, ENCODING one of "
                       "pcm16, pcm24, float (e.g. pcm16:2:44100)");
    render->add_option("--out-dir", outDir, "Render every INPUT into this existing folder, under its own name");
    render->add_option("-j,--jobs", jobs,
                       "With --out-dir: files rendered at once, each through its own instance (default: the "
                       "number of cores)")
        ->check(CLI::Range(1, kMostJobs));
    render->add_flag("--dry-run", ro.dryRun,
                     "Check the inputs (reading them through, with a render's checks), the outputs and the module "
                     "(load it, open it, set the rate); write nothing");
    render->add_flag("--quiet", quiet, "No progress line");
    render->add_flag("--force", ro.force, "With OUTPUT -: write the audio also when standard output is a terminal");
    render->add_option("FILES", files,
                       "INPUT OUTPUT: the audio file to read (WAV, AIFF, FLAC, Ogg, MP3, ...) and the one to write, "
                       "whose extension names its type; with --out-dir, one or more INPUTs")
        ->required();

    std::string infoPath;
    auto* info = app.add_subcommand("info", "Show what a host learns on scanning a VST 2.x module");
    info->add_option("PATH", infoPath, "The module (default: Morvek beside this program)");

    std::string analyzePlugin, analyzeDir = "analysis";
    int analyzeRate = 48000;
    auto* analyzeCmd = app.add_subcommand("analyze", "Measure an effect: response by level, level curve, harmonics");
    analyzeCmd->add_option("--plugin", analyzePlugin, "The VST 2.x module (default: Morvek beside this program)");
    analyzeCmd->add_option("--rate", analyzeRate, "Sample rate in Hz, 8000 to 768000")
        ->check(CLI::Range(8000, 768000))->default_val(48000);
    analyzeCmd->add_option("--out", analyzeDir, "Folder for the plots, tables and summary")->default_val("analysis");

    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Show the help of a subcommand (or of the program)");
    help->add_option("SUBCOMMAND", helpTopic, "render, info, analyze or demo");

    std::string demoDir = ".";
    auto* demo = app.add_subcommand("demo", "Render the built-in demo clip through Morvek");
    demo->add_option("DIR", demoDir, "Folder for morvek-demo-dry.wav and morvek-demo-wet.wav")
        ->default_val(".");
    demo->add_flag("--quiet", quiet, "No progress line");

    // The subcommands by name, for the messages.
    const std::vector<CLI::App*> subcommands = app.get_subcommands([](const CLI::App*) { return true; });
    std::string names;
    for (const CLI::App* sub : subcommands)
        names += (names.empty() ? "" : ", ") + sub->get_name();
    auto named = [&subcommands](const std::string& name) -> const CLI::App* {
        for (const CLI::App* sub : subcommands)
            if (sub->get_name() == name)
                return sub;
        return nullptr;
    };
    if (argc > 1 && argv[1][0] != '-' && !named(argv[1])) {
        std::fprintf(stderr, "morvek: error: '%s' is not a subcommand; they are %s (see 'morvek --help')\n",
                     escaped(argv[1]).c_str(), names.c_str());
        return static_cast<int>(Exit::usage);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // A mistake within a subcommand points at that subcommand's help.
        std::string where = "morvek --help";
        for (const CLI::App* sub : subcommands)
            if (sub->parsed())
                where = "morvek " + sub->get_name() + " --help";
        std::fprintf(stderr, "morvek: error: %s (see '%s')\n", e.what(), where.c_str());
        return static_cast<int>(Exit::usage);
    }
    if (help->parsed()) {
        if (helpTopic.empty()) {
            // (help() itself would show the help of the subcommand given, this one.)
            std::printf("%s", app.get_formatter()->make_help(&app, "morvek", CLI::AppFormatMode::Normal).c_str());
        } else {
            const CLI::App* sub = named(helpTopic);
            if (!sub || sub == help) {
                std::fprintf(stderr, "morvek: error: '%s' is not a subcommand; they are %s (see 'morvek --help')\n",
                             escaped(helpTopic).c_str(), names.c_str());
                return static_cast<int>(Exit::usage);
            }
            std::printf("%s", sub->help("morvek").c_str());
        }
        flushStdout();
        return 0;
    }

    try {
        if (render->parsed()) {
            if (ro.plugin.empty())
                ro.plugin = defaultPlugin();
            ro.subtype = encoding == "pcm16" ? SF_FORMAT_PCM_16
                         : encoding == "pcm24" ? SF_FORMAT_PCM_24
                         : encoding == "float" ? SF_FORMAT_FLOAT : 0;
            ro.dither = dither == "tpdf" ? Dither::tpdf : Dither::none;
            ro.mp3.given = render->count("--bitrate") + render->count("--quality") > 0;
            if (!rawFormat.empty())
                parseRawFormat(rawFormat, ro);
            setText(modulePath, ro.plugin);
            if (!outDir.empty()) {
                setText(batchFolder, outDir);
                return runBatch(batchJobs(files, outDir, ro.format), ro, jobs, quiet);
            }
            if (files.size() != 2)
                fail(Exit::usage, "render takes INPUT OUTPUT, or INPUT... --out-dir DIR (see 'morvek render --help')");
            ro.input = files[0];
            ro.output = files[1];
            setText(doing, "rendering " + shownName(ro.output, true));
            runRender(ro, quiet);
        } else if (info->parsed()) {
            const std::string path = infoPath.empty() ? defaultPlugin() : infoPath;
            setText(doing, "scanning it");
            setText(modulePath, path);
            runInfo(path);
        } else if (demo->parsed()) {
            setText(doing, "writing the demo into " + demoDir);
            setText(modulePath, defaultPlugin());
            runDemo(demoDir, quiet);
        } else if (analyzeCmd->parsed()) {
            setText(doing, "analysing into " + analyzeDir);
            setText(modulePath, analyzePlugin.empty() ? defaultPlugin() : analyzePlugin);
            std::printf("%s", analyze(analyzePlugin.empty() ? defaultPlugin() : analyzePlugin, analyzeRate,
                                      analyzeDir).c_str());
            std::printf("written: %s/{response,levels,harmonics}.{svg,csv}, %s/summary.txt\n", analyzeDir.c_str(),
                        analyzeDir.c_str());
            flushStdout();
        }
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "morvek: error: %s\n", escaped(f.what()).c_str());
        return static_cast<int>(f.code());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "morvek: error: out of memory\n");
        return static_cast<int>(Exit::processing);
    }
    return 0;
}

}  // namespace
