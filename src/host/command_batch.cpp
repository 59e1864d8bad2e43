#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "file_types.h"
#include "handlers.h"
#include "messages.h"

namespace morvek::host {

namespace {

// A batch: each input rendered into a folder by a child process of its own
// (its own instance of the effect, and a module that crashes or ends its
// process takes only that file with it), several at once. A signal that
// ends the program only marks the batch interrupted and wakes its loop
// (through a pipe it polls), which then ends the renders itself: a handler
// neither waits nor reaps.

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
    tell("\r\033[K%zu of %zu files  %3.0f%%  %s / %s of audio  %.0fx real time", completed,
         jobs.size(), 100.0 * share, clock(position).c_str(), clock(whole).c_str(),
         wall > 0 ? rendered / wall : 0);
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
    setDoing("rendering " + (j.output.empty() ? j.input : j.output));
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
        tell("morvek: error: %s\n", escaped(f.what()).c_str());
        _exit(static_cast<int>(f.code()));
    } catch (const std::bad_alloc&) {
        tell("morvek: error: %s: out of memory\n", escaped(j.input).c_str());
        _exit(static_cast<int>(Exit::processing));
    }
    _exit(ferror(stdout) ? static_cast<int>(Exit::output) : 0);
}

// An interrupted batch: every render still running is ended (continued
// first, should it be stopped, so that it can end) and waited for; each
// removes what it staged. The files its renders published are whole and
// stay, also those of renders that were ending when the signal came, and
// one line says how many there are.
int endInterruptedBatch(std::vector<Job>& jobs, const JobProgress* progress, bool showProgress,
                        const std::string& shown)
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
        tell("\r\033[K");
    std::fflush(stdout);
    const int sig = divertedSignal();
    tell("morvek: error: interrupted by %s while rendering into %s; %zu of %zu files were written, "
         "the others not at all\n", signalName(sig), shown.c_str(), written, jobs.size());
    return 128 + sig;
}

// Renders every job, `parallel` at once. Each file's summary line is printed
// as it finishes (its error line, on standard error, if it failed); then a
// total, and the failures again. The exit code is the largest of the
// failures' codes, 0 when none failed.
int runJobs(std::vector<Job> jobs, const RenderOptions& base, int parallel, bool quiet, const std::string& shown)
{
    const char* const batchFolder = shown.c_str();
    int batchWake[2] = {-1, -1};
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
    divertEndingSignals(batchWake[1]);
    size_t next = 0, completed = 0;
    int running = 0, worst = 0;
    double audio = 0;
    std::vector<std::string> failures;
    std::fflush(stdout);
    std::fflush(stderr);
    while (completed < jobs.size() && !divertedSignal()) {
        while (running < parallel && next < jobs.size() && !divertedSignal()) {
            Job& j = jobs[next];
            int out[2], err[2];
            if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
                fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(errno));
            // The signals that end the program wait until the child knows
            // it is a render of its own, whose handler ends it alone.
            const sigset_t ending = endingSignals();
            sigset_t saved;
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
                divertEndingSignals(-1);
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
        if (!divertedSignal() && poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(errno));
        for (size_t k = 0; k < jobs.size() && !divertedSignal(); ++k) {
            Job& j = jobs[k];
            if (j.pid <= 0 || drain(j))
                continue;
            int status = 0;
            pid_t reaped;
            while ((reaped = waitpid(j.pid, &status, 0)) < 0 && errno == EINTR && !divertedSignal()) {
            }
            if (reaped != j.pid && divertedSignal())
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
                tell("\r\033[K");
            if (j.code == 0) {
                if (progress[k].rate > 0)
                    audio += static_cast<double>(progress[k].done) / progress[k].rate;
                std::fputs(j.outText.c_str(), stdout);
                std::fflush(stdout);
            } else {
                if (err.empty())
                    err = "morvek: error: " + escaped(shownName(j.input, false)) + ": failed with exit code " +
                          std::to_string(j.code) + "\n";
                tell("%s", err.c_str());
                failures.push_back(err);
                worst = std::max(worst, j.code);
            }
        }
        if (showProgress && !divertedSignal())
            drawBatchProgress(jobs, progress, completed, wall());
    }
    if (divertedSignal())
        return endInterruptedBatch(jobs, progress, showProgress, shown);
    divertEndingSignals(-1);
    if (showProgress)
        tell("\r\033[K");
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
        tell("%s", f.c_str());
    munmap(shared, jobs.size() * sizeof(JobProgress));
    return worst;
}

}  // namespace

int runBatch(const std::vector<std::string>& inputs, const std::string& folder, const RenderOptions& base,
             int parallel, bool quiet)
{
    const std::string shown = escaped(folder);
    return runJobs(batchJobs(inputs, folder, base.format), base, parallel, quiet, shown);
}

}  // namespace morvek::host
