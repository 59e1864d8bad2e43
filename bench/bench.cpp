// ns per stereo frame through the module's audio callback, against the plain
// scalar form of the chain and against third-party effects doing related
// work, and morvek live's period, all in one run; printed at the end as
// ratios to the plain form. And `morvek render` of short, one-minute and
// long files of several encodings, and batches of files, against plain
// copies of them by sox, in the same run, as ratios of wall and processor
// times and of peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/chain.h"
#include "dsp/fpmode.h"
#include "dsp/block_processes.h"
#include "dsp/vtanh.h"
#include "live.h"
#include "loader.h"
#include "plain_chain.h"
#include "signals.h"

using morvek::host::Instance;
using morvek::host::Module;

namespace {

constexpr int kRate = 48000;
constexpr size_t kFrames = 1 << 16;  // frames per benchmark iteration

// Music-like input (not silence): plucked notes, noise hits, a level swell.
const Stereo& musicInput()
{
    static const Stereo s = ::music(kFrames, kRate, 0.8, 1);
    return s;
}

// A burst, then the decaying tail into silence.
const Stereo& tailInput()
{
    static const Stereo s = [] {
        Stereo t = noise(2048, 0.9, 2);
        t.append(Stereo(kFrames - 2048));
        return t;
    }();
    return s;
}

std::map<std::string, double> framesPerIteration;

// Runs an effect over a signal in blocks; the effect is any callable taking
// (block, in pointers, out pointers, frames).
template <typename Process>
void runBlocks(benchmark::State& state, const Stereo& input, int block, Process&& process)
{
    Stereo in = input, out(input.size());
    for (auto _ : state) {
        for (size_t pos = 0; pos < kFrames; pos += static_cast<size_t>(block)) {
            const int32_t n = static_cast<int32_t>(std::min(kFrames - pos, static_cast<size_t>(block)));
            float* ins[2] = {&in.l[pos], &in.r[pos]};
            float* outs[2] = {&out.l[pos], &out.r[pos]};
            process(ins, outs, n);
        }
        benchmark::DoNotOptimize(out.l.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(kFrames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void plainForm(benchmark::State& state, const Stereo* input)
{
    plain::Effect fx;
    fx.setRate(kRate);
    runBlocks(state, *input, static_cast<int>(state.range(0)), [&](float** in, float** out, int32_t n) {
        morvek::AudioFloatMode mode;  // as the module runs
        fx.run(n, in[0], in[1], out[0], out[1]);
    });
}

// One of the chain's block processes called directly, forced whatever the
// processor would pick, in the audio float mode as the module runs it.
void blockProcess(benchmark::State& state, void (*path)(morvek::Chain&, int32_t, const float* const[], float* const[]))
{
    morvek::Chain chain;
    chain.setSampleRate(static_cast<float>(kRate));
    runBlocks(state, musicInput(), static_cast<int>(state.range(0)), [&](float** in, float** out, int32_t n) {
        morvek::AudioFloatMode mode;
        path(chain, n, in, out);
    });
}

// A module through the morvek program's loader; a one-input module runs one
// instance per channel, as `morvek render` does.
void hosted(benchmark::State& state, std::string path, const Stereo* input)
{
    Module module(path);
    std::vector<std::unique_ptr<Instance>> inst;
    inst.push_back(std::make_unique<Instance>(module));
    if (inst[0]->inputs() == 1)
        inst.push_back(std::make_unique<Instance>(module));
    const int block = static_cast<int>(state.range(0));
    for (auto& i : inst)
        i->start(kRate, block);
    runBlocks(state, *input, block, [&](float** in, float** out, int32_t n) {
        if (inst.size() == 1) {
            inst[0]->process(in, out, n);
        } else {
            inst[0]->process(&in[0], &out[0], n);
            inst[1]->process(&in[1], &out[1], n);
        }
    });
}

// morvek live's period, the JACK process callback's work: the server's
// input buffers copied in, the effect, the peaks; each block a period.
void livePeriod(benchmark::State& state, std::string path)
{
    const int period = static_cast<int>(state.range(0));
    morvek::host::LiveEngine engine(path, 0, "", kRate, period);
    runBlocks(state, musicInput(), period, [&](float** in, float** out, int32_t n) {
        engine.process(in, out, static_cast<size_t>(n));
    });
}

// The whole program, against a copy by sox of the same files, in one run:
// every file lives in a folder of its own, in memory where the machine has
// a memory file system, so that the figures are the programs' own work and
// not the disk's (the render flushes its output to disk before naming it,
// which a copy by sox does not). MORVEK_BENCH_BEFORE names another build
// of the program (an earlier one, say), timed beside it on the same files.

const std::string& workDir()
{
    static const std::string dir = [] {
        struct stat st;
        std::string t = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                            ? "/dev/shm/morvek-bench-XXXXXX"
                            : "/tmp/morvek-bench-XXXXXX";
        return std::string(mkdtemp(t.data()));
    }();
    return dir;
}

// A stereo file at kRate of the format: one second of noise from the seed,
// repeated (and cut) to the length.
void writeNoiseFile(const std::string& path, double seconds, uint64_t seed, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    const Stereo s = noise(kRate, 0.3, seed);
    std::vector<float> v(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        v[2 * i] = s.l[i];
        v[2 * i + 1] = s.r[i];
    }
    for (auto left = static_cast<sf_count_t>(seconds * kRate); left > 0; left -= kRate)
        sf_writef_float(f, v.data(), std::min<sf_count_t>(left, kRate));
    sf_close(f);
}

// Files made once, when a benchmark first needs them.
const std::string& madeFile(const std::string& name, double seconds, uint64_t seed, int format)
{
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it == made.end()) {
        const std::string path = workDir() + "/" + name;
        writeNoiseFile(path, seconds, seed, format);
        it = made.emplace(name, path).first;
    }
    return it->second;
}

// kBatchMost one-minute stereo 16-bit files, the first n of them.
constexpr int kBatchMost = 240;
std::vector<std::string> batchInputs(int n)
{
    static std::vector<std::string> all;
    if (all.empty()) {
        mkdir((workDir() + "/batch").c_str(), 0700);
        mkdir((workDir() + "/batch-out").c_str(), 0700);
        for (int k = 0; k < kBatchMost; ++k) {
            all.push_back(workDir() + "/batch/take" + std::to_string(k) + ".wav");
            writeNoiseFile(all.back(), 60, static_cast<uint64_t>(10 + k));
        }
    }
    return std::vector<std::string>(all.begin(), all.begin() + n);
}

// A list of "INPUT OUTPUT" lines of the first n batch files, for xargs.
std::string batchPairs(int n)
{
    const std::string list = workDir() + "/pairs" + std::to_string(n) + ".txt";
    std::FILE* f = std::fopen(list.c_str(), "w");
    for (const std::string& in : batchInputs(n))
        std::fprintf(f, "%s %s/batch-out%s\n", in.c_str(), workDir().c_str(), in.substr(in.find_last_of('/')).c_str());
    std::fclose(f);
    return list;
}

struct Ran {
    bool ok;
    double cpu;    // processor seconds of the command and what it waited for
    long rssKb;    // its peak resident set
};

// Started through GNU time, which reports the command's peak memory: a
// program started straight from this one would be charged this one's
// memory as its peak (what a process held before it ran another program
// counts towards the peak), time's is small and the same for every command.
Ran runCommand(const std::vector<std::string>& command)
{
    const std::string report = workDir() + "/peak-rss.txt";
    std::vector<std::string> args = {"time", "-f", "%M", "-o", report};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // What the commands print is not the benchmark's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return {false, 0, 0};
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    long rss = 0;
    if (std::FILE* f = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &rss) != 1)
            rss = 0;
        std::fclose(f);
    }
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, cpu, rss};
}

// What a command wrote, removed after each run outside the timing, so that
// the memory file system holds one output at a time.
void removeOutputs()
{
    std::error_code ignored;
    for (const char* name : {"short-out.wav", "one-out.wav", "five-out.wav", "long-out.wav", "long-out.flac"})
        std::filesystem::remove(workDir() + "/" + name, ignored);
    const std::filesystem::path batch = workDir() + "/batch-out";
    for (const auto& e : std::filesystem::directory_iterator(batch, ignored))
        std::filesystem::remove(e.path(), ignored);
}

// One whole command per iteration, timed on the wall, with its processor
// time and peak memory; `args` made when the benchmark first runs.
void command(benchmark::State& state, std::function<std::vector<std::string>()> make)
{
    const std::vector<std::string> args = make();
    double cpu = 0;
    long rss = 0;
    for (auto _ : state) {
        const Ran r = runCommand(args);
        state.PauseTiming();
        removeOutputs();
        state.ResumeTiming();
        if (!r.ok) {
            state.SkipWithError(("failed: " + args[0]).c_str());
            break;
        }
        cpu += r.cpu;
        rss = std::max(rss, r.rssKb);
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["rss_MB"] = benchmark::Counter(static_cast<double>(rss) / 1024.0);
}

// Keeps each run's median and prints the ratios to the plain form last.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                // (A whole command's run counts its processor time.)
                const std::string& name = r.run_name.function_name;
                const auto cpu = r.counters.find("cpu_s"), rss = r.counters.find("rss_MB");
                if (cpu != r.counters.end()) {
                    Whole& w = whole_[name];
                    w.wall = r.GetAdjustedRealTime() * 1e-3;  // ms to s
                    w.cpu = cpu->second.value;
                    w.rss = rss == r.counters.end() ? 0 : rss->second.value;
                } else {
                    medians_[name + "/" + r.run_name.args] =
                        r.GetAdjustedCPUTime() / static_cast<double>(kFrames);
                }
            }
    }

    void summary() const
    {
        auto ns = [&](const std::string& name) {
            auto it = medians_.find(name);
            return it == medians_.end() ? 0.0 : it->second;
        };
        std::printf("\nns per stereo frame (median of the repetitions); ratio = its cost / the plain form's\n");
        std::printf("%-34s %10s %10s %10s\n", "", "ns/frame", "ratio", "speed-up");
        for (const auto& [name, value] : medians_) {
            const std::string block = name.substr(name.find('/') + 1);
            const double plain = ns("plain/" + block) > 0 ? ns("plain/" + block) : ns("plain/512");
            std::printf("%-34s %10.2f %10.3f %9.1fx\n", name.c_str(), value, value / plain, plain / value);
        }
        double lo = 1e30, hi = 0;
        for (int b : {32, 512, 4096, 8192}) {
            const double v = ns("morvek/" + std::to_string(b));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        std::printf("morvek per-frame cost, block 32 to 8192: max/min = %.3f\n", hi / lo);
        std::printf("morvek decaying tail / music, block 512: %.3f\n", ns("morvek-tail/512") / ns("morvek/512"));
        if (whole_.empty())
            return;

        // Each task: sox's figure, then each build's and its ratio to sox.
        std::printf("\nthe whole program against a copy by sox, in %s (medians); x = / sox's\n", workDir().c_str());
        std::printf("%-28s %-8s %10s %10s %8s", "", "", "sox", "morvek", "x");
        if (before_)
            std::printf(" %10s %8s", "before", "x");
        std::printf("\n");
        auto row = [&](const std::string& task, const char* what, double Whole::*field, const char* format) {
            const auto sox = whole_.find(task + ": sox"), now = whole_.find(task + ": morvek"),
                       was = whole_.find(task + ": morvek before");
            if (sox == whole_.end() || now == whole_.end())
                return;
            const double s = sox->second.*field, m = now->second.*field;
            char a[32], b[32];
            std::snprintf(a, sizeof a, format, s);
            std::snprintf(b, sizeof b, format, m);
            std::printf("%-28s %-8s %10s %10s %7.2fx", task.c_str(), what, a, b, m / s);
            if (was != whole_.end()) {
                std::snprintf(b, sizeof b, format, was->second.*field);
                std::printf(" %10s %7.2fx", b, was->second.*field / s);
            }
            std::printf("\n");
        };
        for (const auto& [name, w] : whole_) {
            const std::string task = name.substr(0, name.find(": "));
            if (name != task + ": sox")
                continue;
            if (task.rfind("1 min", 0) == 0 || task.rfind("batch", 0) == 0)
                row(task, "cpu s", &Whole::cpu, "%.3f");
            row(task, "wall s", &Whole::wall, "%.3f");
            if (task.rfind("0.1 s", 0) == 0)
                row(task, "peak MB", &Whole::rss, "%.1f");
        }

        // N files on N cores against one at a time: the speed-up, and its
        // share of the ideal (the files, or the cores if fewer). One render
        // already keeps several cores busy (its reading and writing threads
        // beside the effect's): the cores each run keeps busy, and the
        // processor time per file, tell how the batch scales.
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        const auto one = whole_.find("batch 15 -j 1: morvek"),
                   all = whole_.find("batch 15 -j " + std::to_string(cores) + ": morvek");
        if (one == whole_.end() || all == whole_.end() || all->second.wall <= 0)
            return;
        const double ideal = static_cast<double>(std::min<long>(15, cores));
        const Whole &a = one->second, &b = all->second;
        std::printf("\n15 one-minute stereo files, wall seconds (median): -j 1 %.3f, -j %ld %.3f; speed-up %.2f on %ld "
                    "cores, %.2f of the ideal %.0f\n", a.wall, cores, b.wall, a.wall / b.wall, cores,
                    a.wall / b.wall / ideal, ideal);
        std::printf("processor seconds per file: -j 1 %.3f, -j %ld %.3f (%.2f); cores busy: -j 1 %.1f, -j %ld %.1f of "
                    "%ld\n", a.cpu / 15, cores, b.cpu / 15, a.cpu > 0 ? b.cpu / a.cpu : 0.0, a.cpu / a.wall, cores,
                    b.cpu / b.wall, cores);
    }

    void haveBefore() { before_ = true; }

private:
    struct Whole {
        double wall = 0, cpu = 0, rss = 0;
    };
    std::map<std::string, double> medians_;
    std::map<std::string, Whole> whole_;
    bool before_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // The repetitions of all the benchmarks run in a random order, so that
    // a slow spell of this machine spreads over all of them instead of
    // falling on one; flags given on the command line still win.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    const std::string morvekPath = MORVEK_MODULE_PATH;
    auto configure = [](benchmark::internal::Benchmark* b, std::vector<int64_t> blocks) {
        for (int64_t n : blocks)
            b->Arg(n);
        b->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true)->ArgName("");
    };
    configure(benchmark::RegisterBenchmark("plain", plainForm, &musicInput()), {32, 512, 4096, 8192});
    configure(benchmark::RegisterBenchmark("morvek", hosted, morvekPath, &musicInput()), {32, 512, 4096, 8192});
    // Each block process beside the plain form: the 4-lane one (SSE2 on
    // x86-64, NEON on aarch64) forced, and AVX2 where the processor has it.
    configure(benchmark::RegisterBenchmark("path: 4 lanes", blockProcess, morvek::processBlock4), {512, 4096});
#if defined(__x86_64__)
    if (morvek::haveAvx2())
        configure(benchmark::RegisterBenchmark("path: AVX2", blockProcess, morvek::processBlockAvx2), {512, 4096});
#endif
    configure(benchmark::RegisterBenchmark("morvek-tail", hosted, morvekPath, &tailInput()), {512});
    configure(benchmark::RegisterBenchmark("live period", livePeriod, morvekPath), {64, 256, 1024});
    configure(benchmark::RegisterBenchmark("ZamTube (1 in, 1 out, x2)", hosted,
                                           std::string("/usr/lib/vst/ZamTube-vst.so"), &musicInput()), {512});
    configure(benchmark::RegisterBenchmark("ZamAutoSat (1 in, 1 out, x2)", hosted,
                                           std::string("/usr/lib/vst/ZamAutoSat-vst.so"), &musicInput()), {512});

    const char* before = std::getenv("MORVEK_BENCH_BEFORE");
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    if (runCommand({"sox", "--version"}).ok) {
        // Each task by sox, by this build and by the one before, if named.
        std::vector<std::pair<std::string, std::string>> programs = {{"morvek", MORVEK_PROGRAM}};
        if (before && *before) {
            programs.push_back({"morvek before", before});
            reporter.haveBefore();
        }
        const std::string cores = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
        auto task = [&](const std::string& name, int repetitions, std::function<std::string()> in,
                        const std::string& outName) {
            auto out = [outName] { return workDir() + "/" + outName; };
            benchmark::RegisterBenchmark((name + ": sox").c_str(), command,
                                         [in, out] { return std::vector<std::string>{"sox", in(), out()}; })
                ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(repetitions)
                ->ReportAggregatesOnly(true);
            for (const auto& [label, program] : programs)
                benchmark::RegisterBenchmark((name + ": " + label).c_str(), command,
                                             [in, out, program = program, morvekPath] {
                                                 return std::vector<std::string>{program, "render", "--quiet",
                                                                                 "--plugin", morvekPath, in(), out()};
                                             })
                    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(repetitions)
                    ->ReportAggregatesOnly(true);
        };
        const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        task("0.1 s 16-bit", 15, [=] { return madeFile("short.wav", 0.1, 4, wav16); }, "short-out.wav");
        task("1 min 16-bit", 9, [] { return batchInputs(1)[0]; }, "one-out.wav");
        task("5 min 16-bit", 7, [=] { return madeFile("five.wav", 300, 3, wav16); }, "five-out.wav");
        const struct {
            const char* name;
            int format;
            const char* extension;
        } encodings[] = {{"16-bit", wav16, "wav"},
                         {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav"},
                         {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav"},
                         {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"}};
        for (int minutes : {10, 60})
            for (const auto& e : encodings) {
                const std::string file = std::to_string(minutes) + "-" + e.name + "." + e.extension;
                const int format = e.format;
                task(std::to_string(minutes) + " min " + e.name, minutes == 60 ? 3 : 5,
                     [=] { return madeFile(file, minutes * 60.0, 20, format); }, "long-out." + std::string(e.extension));
            }
        // Batches of one-minute files with a job per core, against xargs
        // running as many sox copies at once; 15 one at a time, for the
        // speed-up.
        for (int files : {15, kBatchMost}) {
            const std::string name = "batch " + std::to_string(files) + " -j " + cores;
            benchmark::RegisterBenchmark((name + ": sox").c_str(), command,
                                         [files, cores] {
                                             return std::vector<std::string>{"xargs", "-P", cores, "-n", "2", "-a",
                                                                             batchPairs(files), "sox"};
                                         })
                ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(files > 15 ? 5 : 7)
                ->ReportAggregatesOnly(true);
            std::vector<std::pair<std::string, std::string>> jobs = {{name, cores}};
            if (files == 15)
                jobs.push_back({"batch 15 -j 1", "1"});
            for (const auto& [jobsName, j] : jobs)
                for (const auto& [label, program] : programs)
                    benchmark::RegisterBenchmark((jobsName + ": " + label).c_str(), command,
                                                 [files, j = j, program = program, morvekPath] {
                                                     std::vector<std::string> a = {program, "render", "--quiet",
                                                                                   "--plugin", morvekPath, "-j", j,
                                                                                   "--out-dir",
                                                                                   workDir() + "/batch-out"};
                                                     for (const std::string& in : batchInputs(files))
                                                         a.push_back(in);
                                                     return a;
                                                 })
                        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
                        ->Repetitions(files > 15 ? 5 : 7)->ReportAggregatesOnly(true);
        }
    } else {
        std::printf("no sox: the program is not timed against a copy\n");
    }
    // In colour on a terminal only: a log written to a file holds no
    // escape codes (a reporter of one's own is in colour by default).
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    benchmark::Shutdown();
    std::error_code gone;
    std::filesystem::remove_all(workDir(), gone);
    return 0;
}
