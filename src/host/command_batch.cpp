#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "commands.h"
#include "console.h"
#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "file_types.h"
#include "handlers.h"
#include "messages.h"
#include "platform.h"
#include "shared_memory.h"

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
    ChildProcess child;  // its render, whose standard output and error the parent reads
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
        const std::string name = in.substr(lastSeparator(in) + 1);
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
        jobs.push_back(std::move(j));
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

// Ends every render still running, asking them all first, and waits for
// them: on every way out of the batch, a failure of the parent's included,
// none goes on writing into the folder after the program has said it is
// done.
void endAll(std::vector<Job>& jobs)
{
    for (Job& j : jobs)
        j.child.askToEnd();
    for (Job& j : jobs)
        if (j.child.running())
            j.child.wait(false);
}

// Ends the batch's renders however runJobs is left.
struct RendersEnded {
    std::vector<Job>& jobs;
    ~RendersEnded() { endAll(jobs); }
};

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
        endProcessNow(static_cast<int>(f.code()));
    } catch (const std::bad_alloc&) {
        tell("morvek: error: %s: out of memory\n", escaped(j.input).c_str());
        endProcessNow(static_cast<int>(Exit::processing));
    }
    endProcessNow(ferror(stdout) ? static_cast<int>(Exit::output) : 0);
}

// An interrupted batch: every render still running is asked to end and
// waited for (each removes what it staged). The files its renders
// published are whole and stay, also those of renders that were ending when
// the signal came, and one line says how many there are.
int endInterruptedBatch(std::vector<Job>& jobs, const JobProgress* progress, bool showProgress,
                        const std::string& shown)
{
    endAll(jobs);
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
    const SharedMemory<JobProgress> shared(jobs.size());
    if (!shared.get())
        fail(Exit::processing, "%s: the batch cannot be started (%s)", batchFolder, std::strerror(errno));
    JobProgress* progress = shared.get();
    // A render started on Windows, where a child is the program started
    // again: it has parsed the same command line into the same jobs.
    if (const int task = childTask("render"); task >= 0 && static_cast<size_t>(task) < jobs.size()) {
        countDeliveredIn(&progress[task].delivered);
        renderJob(jobs[static_cast<size_t>(task)], base, progress[task]);
    }
    const bool showProgress = !quiet && isTerminal(STDERR_FILENO);
    if (showProgress)
        for (Job& j : jobs)
            j.seconds = secondsOf(base, j.input);
    const auto started = std::chrono::steady_clock::now();
    auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // The signals that end the program only mark the batch interrupted and
    // wake its wait for the children.
    const EndingSignalsDiverted diverted;
    const RendersEnded ended{jobs};
    size_t next = 0, completed = 0;
    int running = 0, worst = 0;
    double audio = 0;
    std::vector<std::string> failures;
    std::fflush(stdout);
    std::fflush(stderr);
    while (completed < jobs.size() && !divertedSignal()) {
        while (running < parallel && next < jobs.size() && !divertedSignal()) {
            const size_t k = next;
            Job& j = jobs[k];
            const int error = j.child.start(
                "render", static_cast<int>(k), true, [&] { countDeliveredIn(&progress[k].delivered); },
                [&] { renderJob(j, base, progress[k]); });
            if (error)
                fail(Exit::processing, "%s: the batch cannot go on (%s)", batchFolder, std::strerror(error));
            ++next;
            ++running;
        }
        std::vector<ChildProcess*> children;
        for (Job& j : jobs)
            if (j.child.running())
                children.push_back(&j.child);
        if (!divertedSignal())
            ChildProcess::awaitAny(children, 100);
        for (size_t k = 0; k < jobs.size() && !divertedSignal(); ++k) {
            Job& j = jobs[k];
            if (!j.child.running() || j.child.drain(j.outText, j.errText))
                continue;
            const std::optional<ChildEnd> end = j.child.wait(true);
            if (!end)
                break;  // ended below with the others
            --running;
            ++completed;
            j.code = end->code;
            std::string err = j.errText;
            if (end->crashed && err.empty())
                err = "morvek: error: " + escaped(shownName(j.input, false)) + ": the render ended with " +
                      end->how + "\n";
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
