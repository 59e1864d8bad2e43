// The audio callbacks (the VST 2.x module's, the VST 3 bundle's, the CLAP
// plug-in's and the LV2 plug-in's, and the live host's period) are real-time
// safe: no allocation, no lock, no system call, whatever they are fed, the
// bypass's changes, flushes and states loaded while processing included.
// Allocations and locks are counted by this
// program's own malloc family and mutex lock, which the module's calls reach
// first; system calls are caught by running the callback in a child process
// under strict seccomp, where any call but read, write and exit kills it.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <linux/seccomp.h>
#include <lv2/core/lv2.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>

#include <filesystem>
#include <memory>

#include "host.h"
#include "live.h"
#include "plugin/clap/clap.h"
#include "plugin/identity.h"
#include "plugin/vst3/vst3.h"
#include "signals.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> counting{false};
// Counting on one thread only (the live host's audio thread, beside which
// its reader and writer run): when set, the thread counted.
std::atomic<bool> oneThread{false};
pthread_t countedThread;
bool counted()
{
    return counting && (!oneThread || pthread_equal(pthread_self(), countedThread));
}
std::atomic<int> allocations{0}, locks{0};
using LockFn = int (*)(pthread_mutex_t*);
LockFn realLock = nullptr;
}

extern "C" void* malloc(size_t n)
{
    if (counted())
        ++allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s)
{
    if (counted())
        ++allocations;
    return __libc_calloc(n, s);
}
extern "C" void* realloc(void* p, size_t n)
{
    if (counted())
        ++allocations;
    return __libc_realloc(p, n);
}
extern "C" void free(void* p)
{
    if (counted())
        ++allocations;
    __libc_free(p);
}
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    if (counted())
        ++locks;
    if (!realLock)
        realLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realLock(m);
}

namespace {

// Blocks of every kind a host may send: music, bad samples, a decaying tail,
// odd sizes, in place. The buffers are made first, so that only the
// module's calls run while counting.
struct Feed {
    Stereo music = ::music(48000, 48000, 1.2, 1);
    Stereo out = Stereo(48000);
    Stereo silence = Stereo(16384), tail = Stereo(16384);

    Feed()
    {
        music.l[100] = NAN;
        music.r[200] = INFINITY;
        music.l[300] = 1e30f;
        music.r[400] = FLT_TRUE_MIN;
    }

    void run(Plugin& p)
    {
        size_t pos = 0;
        for (int32_t n : {1, 7, 32, 512, 4096, 333, 8192}) {
            p.processBlock(&music.l[pos], &music.r[pos], &out.l[pos], &out.r[pos], n);
            pos += static_cast<size_t>(n);
        }
        p.processBlock(&music.l[pos], &music.r[pos], &music.l[pos], &music.r[pos], 2048);  // in place
        for (int i = 0; i < 6; ++i)
            p.processBlock(silence.l.data(), silence.r.data(), tail.l.data(), tail.r.data(), 16384);
    }
};

// The bypass's changes for one VST 3 block: on at a quarter of it, off
// again at three quarters; fixed storage, so that nothing allocates.
class BypassQueue final : public vst3::IParamValueQueue {
public:
    int32_t n = 0;
    vst3::tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    vst3::ParamID getParameterId() override { return 0; }
    int32_t getPointCount() override { return 2; }
    vst3::tresult getPoint(int32_t index, int32_t& offset, vst3::ParamValue& value) override
    {
        offset = index == 0 ? n / 4 : 3 * n / 4;
        value = index == 0 ? 1.0 : 0.0;
        return index == 0 || index == 1 ? vst3::kResultOk : vst3::kResultFalse;
    }
    vst3::tresult addPoint(int32_t, vst3::ParamValue, int32_t&) override { return vst3::kResultFalse; }
};

class BypassChanges final : public vst3::IParameterChanges {
public:
    BypassQueue queue;
    vst3::tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getParameterCount() override { return 1; }
    vst3::IParamValueQueue* getParameterData(int32_t index) override { return index == 0 ? &queue : nullptr; }
    vst3::IParamValueQueue* addParameterData(const vst3::ParamID&, int32_t&) override { return nullptr; }
};

// A saved state, bypassed, as the host hands it back while processing.
class StateStream final : public vst3::IBStream {
public:
    unsigned char bytes[12] = {'M', 'R', 'V', 'K', 2, 0, 0, 0, 1, 0, 0, 0};
    int32_t at = 0;
    vst3::tresult queryInterface(const unsigned char*, void** obj) override
    {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    vst3::tresult read(void* buffer, int32_t n, int32_t* got) override
    {
        const int32_t k = n < 12 - at ? n : 12 - at;
        std::memcpy(buffer, bytes + at, static_cast<size_t>(k));
        at += k;
        *got = k;
        return vst3::kResultOk;
    }
    vst3::tresult write(void*, int32_t, int32_t*) override { return vst3::kResultFalse; }
    vst3::tresult seek(int64_t, int32_t, int64_t*) override { return vst3::kResultFalse; }
    vst3::tresult tell(int64_t*) override { return vst3::kResultFalse; }
};

// The VST 3 processor, set up and active at 48 kHz: its process() is the
// audio callback, fed the same blocks.
struct Vst3Processor {
    void* module = nullptr;
    vst3::IComponent* component = nullptr;
    vst3::IAudioProcessor* processor = nullptr;

    Vst3Processor()
    {
        module = dlopen(MORVEK_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        auto factory = reinterpret_cast<vst3::IPluginFactory* (*)()>(dlsym(module, "GetPluginFactory"))();
        namespace id = morvek::identity;
        const vst3::Tuid cid =
            vst3::tuid(id::kVst3ProcessorId[0], id::kVst3ProcessorId[1], id::kVst3ProcessorId[2], id::kVst3ProcessorId[3]);
        void* obj = nullptr;
        factory->createInstance(reinterpret_cast<vst3::FIDString>(cid.bytes),
                                reinterpret_cast<vst3::FIDString>(vst3::kComponentIid.bytes), &obj);
        component = static_cast<vst3::IComponent*>(obj);
        component->initialize(nullptr);
        component->queryInterface(vst3::kAudioProcessorIid.bytes, &obj);
        processor = static_cast<vst3::IAudioProcessor*>(obj);
        vst3::ProcessSetup setup{0, vst3::kSample32, 16384, 48000.0};
        processor->setupProcessing(setup);
        component->setActive(1);
        processor->setProcessing(1);
        factory->release();
    }

    BypassChanges changes;
    StateStream state;

    void process(float* inL, float* inR, float* outL, float* outR, int32_t n, bool bypass = false)
    {
        float* ins[2] = {inL, inR};
        float* outs[2] = {outL, outR};
        vst3::AudioBusBuffers in{}, out{};
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = ins;
        out.channelBuffers32 = outs;
        vst3::ProcessData d{};
        d.numSamples = n;
        d.numInputs = d.numOutputs = 1;
        d.inputs = &in;
        d.outputs = &out;
        changes.queue.n = n;
        d.inputParameterChanges = bypass ? &changes : nullptr;
        processor->process(d);
    }

    // The same blocks as the VST 2.x feed, then again with the bypass on
    // and off within each, a flush with a change, and a bypassed state
    // loaded while processing.
    void run(Feed& f)
    {
        for (const bool bypass : {false, true}) {
            size_t pos = 0;
            for (int32_t n : {1, 7, 32, 512, 4096, 333, 8192}) {
                process(&f.music.l[pos], &f.music.r[pos], &f.out.l[pos], &f.out.r[pos], n, bypass);
                pos += static_cast<size_t>(n);
            }
            process(&f.music.l[pos], &f.music.r[pos], &f.music.l[pos], &f.music.r[pos], 2048, bypass);
            for (int i = 0; i < 6; ++i)
                process(f.silence.l.data(), f.silence.r.data(), f.tail.l.data(), f.tail.r.data(), 16384, bypass);
        }
        vst3::ProcessData flush{};
        processor->process(flush);
        changes.queue.n = 0;
        flush.inputParameterChanges = &changes;
        processor->process(flush);
        state.at = 0;
        component->setState(&state);
        process(&f.music.l[0], &f.music.r[0], &f.out.l[0], &f.out.r[0], 4096);
        process(&f.music.l[0], &f.music.r[0], &f.out.l[0], &f.out.r[0], 4096);
    }
};



// The CLAP plug-in, activated at 48 kHz and processing.
struct ClapPlugin {
    const clap_plugin* plugin = nullptr;

    ClapPlugin()
    {
        static const clap_host host = {{1, 2, 10}, nullptr, "test", "", "", "1",
                                       [](const clap_host*, const char*) -> const void* { return nullptr; },
                                       [](const clap_host*) {}, [](const clap_host*) {}, [](const clap_host*) {}};
        void* module = dlopen(MORVEK_CLAP_BINARY, RTLD_NOW | RTLD_LOCAL);
        const auto* entry = static_cast<const clap_plugin_entry*>(dlsym(module, "clap_entry"));
        entry->init(MORVEK_CLAP_BINARY);
        const auto* factory = static_cast<const clap_plugin_factory*>(entry->get_factory("clap.plugin-factory"));
        plugin = factory->create_plugin(factory, &host, "com.tovelmark.morvek");
        plugin->init(plugin);
        plugin->activate(plugin, 48000.0, 1, 16384);
        plugin->start_processing(plugin);
    }

    // The bypass on at a quarter of a block and off at three quarters, in
    // fixed storage.
    clap_event_param_value events[2] = {};
    clap_input_events list{events, [](const clap_input_events*) { return 2u; },
                           [](const clap_input_events* l, uint32_t i) -> const clap_event_header* {
                               return i < 2 ? &static_cast<clap_event_param_value*>(l->ctx)[i].header : nullptr;
                           }};
    unsigned char saved[12] = {'M', 'R', 'V', 'K', 2, 0, 0, 0, 1, 0, 0, 0};
    clap_istream stream{saved, [](const clap_istream* s, void* b, uint64_t n) -> int64_t {
                            std::memcpy(b, s->ctx, n < 12 ? n : 12);
                            return n < 12 ? static_cast<int64_t>(n) : 12;
                        }};

    void process(float* inL, float* inR, float* outL, float* outR, uint32_t n, bool bypass = false)
    {
        float* ins[2] = {inL, inR};
        float* outs[2] = {outL, outR};
        clap_audio_buffer in{ins, nullptr, 2, 0, 0}, out{outs, nullptr, 2, 0, 0};
        clap_process proc{};
        proc.frames_count = n;
        proc.audio_inputs = &in;
        proc.audio_outputs = &out;
        proc.audio_inputs_count = proc.audio_outputs_count = 1;
        for (int k = 0; k < 2; ++k) {
            events[k].header = {sizeof(clap_event_param_value), k == 0 ? n / 4 : 3 * n / 4, 0,
                                CLAP_EVENT_PARAM_VALUE, 0};
            events[k].value = k == 0 ? 1.0 : 0.0;
        }
        proc.in_events = bypass ? &list : nullptr;
        plugin->process(plugin, &proc);
    }

    // The feed, then again with the bypass on and off within each block, a
    // flush, and a bypassed state loaded while processing (the state's
    // stream moves at most 12 bytes: the record).
    void run(Feed& f)
    {
        for (const bool bypass : {false, true}) {
            size_t pos = 0;
            for (uint32_t n : {1u, 7u, 32u, 512u, 4096u, 333u, 8192u}) {
                process(&f.music.l[pos], &f.music.r[pos], &f.out.l[pos], &f.out.r[pos], n, bypass);
                pos += n;
            }
            for (int i = 0; i < 6; ++i)
                process(f.silence.l.data(), f.silence.r.data(), f.tail.l.data(), f.tail.r.data(), 16384, bypass);
        }
        plugin->reset(plugin);
        clap_process none{};
        plugin->process(plugin, &none);
        const auto* params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, "clap.params"));
        const auto* state = static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, "clap.state"));
        params->flush(plugin, &list, nullptr);
        state->load(plugin, &stream);
        process(&f.music.l[0], &f.music.r[0], &f.out.l[0], &f.out.r[0], 4096);
        process(&f.music.l[0], &f.music.r[0], &f.out.l[0], &f.out.r[0], 4096);
    }
};

// The LV2 plug-in, instantiated and activated at 48 kHz; the feed run
// enabled, then with the enable port switched at every block.
struct Lv2Plugin {
    const LV2_Descriptor* d = nullptr;
    LV2_Handle h = nullptr;
    float enable = 1.0f;

    Lv2Plugin()
    {
        void* module = dlopen(MORVEK_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
        d = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"))(0);
        h = d->instantiate(d, 48000.0, MORVEK_LV2_BINARY, nullptr);
        d->connect_port(h, 4, &enable);
        d->activate(h);
    }

    void process(float* inL, float* inR, float* outL, float* outR, uint32_t n)
    {
        float* ports[4] = {inL, inR, outL, outR};
        for (uint32_t port = 0; port < 4; ++port)
            d->connect_port(h, port, ports[port]);
        d->run(h, n);
    }

    void run(Feed& f)
    {
        for (const bool toggle : {false, true}) {
            size_t pos = 0;
            for (uint32_t n : {1u, 7u, 32u, 512u, 4096u, 333u, 8192u}) {
                enable = toggle && enable > 0.0f ? 0.0f : 1.0f;
                process(&f.music.l[pos], &f.music.r[pos], &f.out.l[pos], &f.out.r[pos], n);
                pos += n;
            }
            for (int i = 0; i < 6; ++i) {
                enable = toggle && i % 2 == 0 ? 0.0f : 1.0f;
                process(f.silence.l.data(), f.silence.r.data(), f.tail.l.data(), f.tail.r.data(), 16384);
            }
        }
    }
};

// The VST 2.x module, opened at 48 kHz.
struct Vst2Module {
    Module module{MORVEK_MODULE_PATH};
    Plugin plugin{module};
    Vst2Module() { plugin.start(48000); }
    void run(Feed& f) { f.run(plugin); }
};

// Counts what a plug-in's audio callback allocates and locks over the feed.
template <class P>
void expectNeitherAllocationNorLock()
{
    P p;
    Feed feed;
    allocations = 0;
    locks = 0;
    counting = true;
    p.run(feed);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
}

// Runs the feed through a plug-in's audio callback in a child process under
// strict seccomp, where any system call but read, write and exit kills it.
template <class P>
void expectNoSystemCall()
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        P p;
        Feed feed;
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
            syscall(SYS_exit, 2);
        p.run(feed);
        syscall(SYS_exit, 0);  // exit_group, which exit() would call, is not allowed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << ": a system call";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// qemu-user refuses strict seccomp (EINVAL): there nothing can be checked.
bool strictSeccompRefused()
{
    const pid_t probe = fork();
    if (probe == 0)
        syscall(SYS_exit, prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0 ? 0 : 3);
    int status = 0;
    waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

// The live host's engine with Morvek at 48 kHz for periods of 256 frames:
// playing a file and recording (its reader and writer on threads of their
// own), or fed by the server's input buffers, recording or not. run() calls its period as the
// server's audio thread would, with periods of the announced size, shorter
// ones and a longer one (split), past the end of the file.
struct LiveHost {
    std::filesystem::path dir;
    std::unique_ptr<morvek::host::LiveEngine> engine;
    Stereo in = ::music(8192, 48000, 1.2, 3);
    Stereo out = Stereo(8192);

    LiveHost(bool playing, bool recording)
    {
        std::string t = (std::filesystem::temp_directory_path() / "morvek-rt-XXXXXX").string();
        dir = mkdtemp(t.data());
        using namespace morvek::host;
        const std::string file = (dir / "in.wav").string();
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        writeFloatFile(file, std::vector<float>(2 * 20000, 0.25f), 2, 48000);
        engine = std::make_unique<LiveEngine>(MORVEK_MODULE_PATH, playing ? 2 : 0, file, 48000, 256);
        if (playing) {
            InputFile f = openInput(file, info);
            engine->play(std::move(f), info, file, false);
        }
        if (recording)
            engine->record(std::make_unique<AtomicOutput>((dir / "take.wav").string(), info), "take.wav");
        engine->start();
    }
    ~LiveHost()
    {
        engine.reset();
        std::filesystem::remove_all(dir);
    }

    void run()
    {
        const float* ins[2] = {in.l.data(), in.r.data()};
        float* outs[2] = {out.l.data(), out.r.data()};
        for (int k = 0; k < 120; ++k)
            engine->process(ins, outs, 256);
        for (size_t n : {64, 1, 333, 1000, 4096})
            engine->process(ins, outs, n);
    }
};

}  // namespace

// The live host's period: no allocation nor lock on its thread, and no
// system call, whether a file plays or the inputs feed it, and while it
// records.
TEST(RealTime, TheLiveHostsPeriodNeitherAllocatesNorLocksNorCalls)
{
    for (bool playing : {true, false}) {
        {
            LiveHost h(playing, true);
            countedThread = pthread_self();
            oneThread = true;
            allocations = 0;
            locks = 0;
            counting = true;
            h.run();
            counting = false;
            oneThread = false;
            EXPECT_EQ(allocations.load(), 0) << (playing ? "playing" : "from the inputs");
            EXPECT_EQ(locks.load(), 0) << (playing ? "playing" : "from the inputs");
            EXPECT_EQ(h.engine->playedThrough(), playing);
        }
        if (strictSeccompRefused())
            continue;
        // In a child under strict seccomp, which kills a thread at its
        // first system call but read, write and exit. Without recording, so
        // that no thread but the audio one runs there (a writer thread
        // would outlive the killed one); the recording's share of the
        // period, copies into a ring, is the same code either way.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LiveHost h(playing, false);
            if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
                syscall(SYS_exit, 2);
            h.run();
            syscall(SYS_exit, 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_FALSE(WIFSIGNALED(status)) << (playing ? "playing" : "from the inputs") << ": a system call";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(RealTime, TheAudioCallbacksNeitherAllocateNorLock)
{
    expectNeitherAllocationNorLock<Vst2Module>();
    expectNeitherAllocationNorLock<Vst3Processor>();
    expectNeitherAllocationNorLock<ClapPlugin>();
    expectNeitherAllocationNorLock<Lv2Plugin>();

    // The counters do count: the entry point allocates.
    Module m(MORVEK_MODULE_PATH);
    allocations = 0;
    counting = true;
    AEffect* e = m.create();
    counting = false;
    EXPECT_GT(allocations.load(), 0);
    e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
}

TEST(RealTime, TheAudioCallbacksMakeNoSystemCall)
{
    if (strictSeccompRefused())
        GTEST_SKIP() << "strict seccomp is refused here (as under qemu-user): not checked";
    expectNoSystemCall<Vst2Module>();
    expectNoSystemCall<Vst3Processor>();
    expectNoSystemCall<ClapPlugin>();
    expectNoSystemCall<Lv2Plugin>();
}
