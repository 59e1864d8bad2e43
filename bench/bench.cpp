// ns per stereo frame through the module's audio callback, against the plain
// scalar form of the chain and against third-party effects doing related
// work, and morvek live's period, all in one run; printed at the end as ratios
// to the plain form. And
// `morvek render` of a long file against a plain copy of it by sox, in the
// same run, as a ratio of wall times.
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

// Writes a stereo 16-bit WAV at kRate: one second of noise from the seed,
// repeated.
void writeNoiseFile(const std::string& path, int seconds, uint64_t seed)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    const Stereo s = noise(kRate, 0.3, seed);
    std::vector<float> v(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        v[2 * i] = s.l[i];
        v[2 * i + 1] = s.r[i];
    }
    for (int second = 0; second < seconds; ++second)
        sf_writef_float(f, v.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
}

// A long file for the whole-program figures: five minutes of stereo 16-bit
// noise at 48 kHz, written once into a folder of its own, in memory where
// the machine has a memory file system: the figures are then the programs'
// own work, not the disk's (the render flushes its output to disk before
// naming it, which a copy by sox does not).
struct LongFile {
    std::string dir, input;
    LongFile()
    {
        struct stat st;
        std::string t = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                            ? "/dev/shm/morvek-bench-XXXXXX"
                            : "/tmp/morvek-bench-XXXXXX";
        dir = mkdtemp(t.data());
        input = dir + "/in.wav";
        writeNoiseFile(input, 300, 3);
    }
    ~LongFile()
    {
        for (const char* name : {"/in.wav", "/out.wav"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
};

const LongFile& longFile()
{
    static const LongFile f;
    return f;
}

// A batch: kBatchFiles one-minute stereo 16-bit WAVs at 48 kHz beside the
// long file, and a folder to render them into.
constexpr int kBatchFiles = 15;
struct BatchFiles {
    std::string in, out;
    std::vector<std::string> inputs;
    BatchFiles() : in(longFile().dir + "/batch"), out(longFile().dir + "/batch-out")
    {
        mkdir(in.c_str(), 0700);
        mkdir(out.c_str(), 0700);
        for (int k = 0; k < kBatchFiles; ++k) {
            inputs.push_back(in + "/take" + std::to_string(k) + ".wav");
            writeNoiseFile(inputs.back(), 60, static_cast<uint64_t>(10 + k));
        }
    }
    ~BatchFiles()
    {
        for (const std::string& i : inputs) {
            unlink(i.c_str());
            unlink((out + i.substr(i.find_last_of('/'))).c_str());
        }
        rmdir(in.c_str());
        rmdir(out.c_str());
    }
};

const BatchFiles& batchFiles()
{
    static const BatchFiles b;
    return b;
}

bool runCommand(const std::vector<std::string>& args)
{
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
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One whole command on the long file per iteration, timed on the wall.
void command(benchmark::State& state, std::vector<std::string> args)
{
    std::vector<std::string> expanded;
    for (const std::string& a : args) {
        if (a == "IN")
            expanded.push_back(longFile().input);
        else if (a == "OUT")
            expanded.push_back(longFile().dir + "/out.wav");
        else if (a == "BATCH_OUT")
            expanded.push_back(batchFiles().out);
        else if (a == "BATCH")
            expanded.insert(expanded.end(), batchFiles().inputs.begin(), batchFiles().inputs.end());
        else
            expanded.push_back(a);
    }
    args = expanded;
    // The processor time the command's processes used, beside the wall time.
    auto childSeconds = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double before = childSeconds();
    for (auto _ : state)
        if (!runCommand(args)) {
            state.SkipWithError(("failed: " + args[0]).c_str());
            break;
        }
    state.counters["cpu_s"] = benchmark::Counter(childSeconds() - before, benchmark::Counter::kAvgIterations);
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
                if (r.run_name.function_name.rfind("file: ", 0) == 0 ||
                    r.run_name.function_name.rfind("batch: ", 0) == 0) {
                    files_[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e-3;  // ms to s
                    const auto cpu = r.counters.find("cpu_s");
                    if (cpu != r.counters.end())
                        cpu_[r.run_name.function_name] = cpu->second.value;
                }
                else
                    medians_[r.run_name.function_name + "/" + r.run_name.args] =
                        r.GetAdjustedCPUTime() / static_cast<double>(kFrames);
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

        const auto copy = files_.find("file: sox copy");
        if (copy == files_.end() || copy->second <= 0)
            return;
        std::printf("\nfive minutes of stereo 16-bit WAV at 48 kHz in %s, wall seconds (median); ratio = its "
                    "time / the sox copy's\n", longFile().dir.c_str());
        for (const auto& [name, value] : files_)
            if (name.rfind("file: ", 0) == 0)
                std::printf("%-34s %10.3f %10.3f\n", name.c_str() + 6, value, value / copy->second);

        // N files on N cores against one at a time: the speed-up, and its
        // share of the ideal (the files, or the cores if fewer).
        const auto one = files_.find("batch: -j 1"), all = files_.find("batch: -j 15");
        if (one == files_.end() || all == files_.end() || all->second <= 0)
            return;
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        const double ideal = static_cast<double>(std::min<long>(kBatchFiles, cores));
        std::printf("\n%d one-minute stereo files, wall seconds (median): -j 1 %.3f, -j 15 %.3f; speed-up %.2f on %ld "
                    "cores, %.2f of the ideal %.0f\n", kBatchFiles, one->second, all->second, one->second / all->second,
                    cores, one->second / all->second / ideal, ideal);
        // One render already keeps several cores busy (its reading and
        // writing threads beside the effect's): the cores each run keeps
        // busy, and the processor time per file, tell how the batch scales.
        const double cpuOne = cpu_.count(one->first) ? cpu_.at(one->first) : 0;
        const double cpuAll = cpu_.count(all->first) ? cpu_.at(all->first) : 0;
        std::printf("processor seconds per file: -j 1 %.3f, -j 15 %.3f (%.2f); cores busy: -j 1 %.1f, -j 15 %.1f of "
                    "%ld\n", cpuOne / kBatchFiles, cpuAll / kBatchFiles, cpuOne > 0 ? cpuAll / cpuOne : 0.0,
                    cpuOne / one->second, cpuAll / all->second, cores);
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> files_;
    std::map<std::string, double> cpu_;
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
    auto whole = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
    };
    if (runCommand({"sox", "--version"})) {
        const std::string program = MORVEK_PROGRAM;
        whole(benchmark::RegisterBenchmark("file: sox copy", command,
                                           std::vector<std::string>{"sox", "IN", "OUT"}));
        whole(benchmark::RegisterBenchmark("file: morvek render", command,
                                           std::vector<std::string>{program, "render", "--quiet", "--plugin",
                                                                    morvekPath, "IN", "OUT"}));
        // The batch of one-minute files, one at a time and all at once.
        for (const char* jobs : {"1", "15"})
            whole(benchmark::RegisterBenchmark((std::string("batch: -j ") + jobs).c_str(), command,
                                               std::vector<std::string>{program, "render", "--quiet", "--plugin",
                                                                        morvekPath, "-j", jobs, "--out-dir",
                                                                        "BATCH_OUT", "BATCH"}));
    } else {
        std::printf("no sox: the render is not timed against a copy\n");
    }
    // In colour on a terminal only: a log written to a file holds no
    // escape codes (a reporter of one's own is in colour by default).
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    benchmark::Shutdown();
    return 0;
}
