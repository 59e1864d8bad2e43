// Every file type and encoding the program writes, through the pass-through
// effect, held to the bytes a known-good build of the program wrote for the
// same inputs: the reading, converting and writing path may be rewritten
// for speed, never so that one output byte changes.
//
// The inputs are made here, from integers alone, so that they are the same
// bits on every processor: edge values (zeros, subnormals, the values just
// inside and outside full scale, the rounding ties of every integer width,
// huge finite values) and noise, a little more than one of the render's
// chunks long. An output's checksum is FNV-1a over its bytes, with the time
// stamp of a float file's PEAK chunk left out; for FLAC, whose encoder may
// pick other (equally lossless) predictors on another processor, over the
// samples it decodes to.
//
// The checksums were printed by this test (it prints the whole table when
// one differs) run against the program of commit 8dd23b2, before the
// conversions were vectorised, built in a folder of its own:
//   g++ -std=c++17 -O2 -Itests -Isrc -DMORVEK_PROGRAM='"OLD/morvek"'
//       -DBROKEN_MODULE_DIR='"build/tests"' tests/test_outputs.cpp
//       -lgtest -lgtest_main -lsndfile -pthread
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sample_values.h"
#include "signals.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = MORVEK_PROGRAM;
const std::string kPassThrough = std::string(BROKEN_MODULE_DIR) + "/broken_pass_through.so";

constexpr int kRate = 48000;
constexpr size_t kFrames = 70001;  // over one 65536-frame chunk, and odd
constexpr size_t kShortFrames = 4801;  // a file of one chunk, which one thread renders

// Stereo, interleaved: the edge values in the left channel against noise in
// the right, then the other way round, then noise to 1.2 times full scale.
std::vector<float> floatSignal(size_t channels, size_t frames)
{
    const std::vector<float> edges = edgeValues();
    Rng rng(7);
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < v.size(); ++i) {
        const float noise = static_cast<float>(static_cast<int32_t>(rng.next() >> 32)) * 0x1.3333p-31f;
        const size_t frame = i / channels, ch = i % channels;
        const size_t at = frame - ch * edges.size();
        v[i] = frame >= ch * edges.size() && at < edges.size() ? edges[at] : noise;
    }
    return v;
}

// Integers over the whole range of 32 bits, with its ends, for files of an
// integer encoding (libsndfile keeps the top bits the encoding holds).
std::vector<int> intSignal(size_t frames)
{
    Rng rng(11);
    std::vector<int> v(frames * 2);
    for (int& x : v)
        x = static_cast<int>(static_cast<uint32_t>(rng.next() >> 32));
    const int ends[] = {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1, 0x7FFF0000, -0x7FFF0000, 0x00008000};
    std::copy(std::begin(ends), std::end(ends), v.begin());
    return v;
}

void writeInput(const std::string& path, int format, int channels, size_t frames)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const int sub = format & SF_FORMAT_SUBMASK;
    const bool integer = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                         sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32;
    sf_count_t written;
    if (integer) {
        std::vector<int> v = intSignal(frames);
        v.resize(frames * static_cast<size_t>(channels));
        written = sf_writef_int(f, v.data(), static_cast<sf_count_t>(frames));
    } else {
        // Encodings that cannot hold what full scale exceeds get the signal
        // within it.
        std::vector<float> v = floatSignal(static_cast<size_t>(channels), frames);
        if (sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE)
            for (float& x : v)
                x = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
        written = sf_writef_float(f, v.data(), static_cast<sf_count_t>(frames));
    }
    EXPECT_EQ(written, static_cast<sf_count_t>(frames)) << path;
    ASSERT_EQ(sf_close(f), 0) << path;
}

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xCBF29CE484222325ull)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The output's checksum as the header says.
uint64_t checksum(const std::string& path)
{
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".flac") == 0) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f)
            return 0;
        std::vector<int> v(static_cast<size_t>(info.frames * info.channels));
        sf_readf_int(f, v.data(), info.frames);
        sf_close(f);
        const int head[] = {info.format, info.channels, info.samplerate};
        return fnv1a(v.data(), v.size() * sizeof v[0], fnv1a(head, sizeof head));
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // PEAK: id, size, version, then the time stamp.
    for (size_t at = bytes.find("PEAK"); at != std::string::npos && at + 16 <= bytes.size();
         at = bytes.find("PEAK", at + 4))
        std::memset(&bytes[at + 12], 0, 4);
    return fnv1a(bytes.data(), bytes.size());
}

int run(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv = {const_cast<char*>(kProgram.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        execv(kProgram.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Input {
    const char* name;
    int format;
    int channels;
    size_t frames = kFrames;
};

struct Case {
    const char* input;
    const char* output;  // its extension names the type
    std::vector<std::string> options;
    uint64_t want;
};

const Input kInputs[] = {
    {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
    {"float-mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
    {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2},
    {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 2},
    {"16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
    {"16-mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
    {"16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
    {"24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
    {"24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2},
    {"32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2},
    {"32.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_32, 2},
    {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2},
    {"ulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 2},
    {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2},
    {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2},
    {"short.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kShortFrames},
    {"short-16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kShortFrames},
    {"short-24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, kShortFrames},
};

using Opts = std::vector<std::string>;
const Opts k16 = {"--encoding", "pcm16"}, k24 = {"--encoding", "pcm24"}, kFloat = {"--encoding", "float"};

// The float input into every type in each of the encodings it holds, and
// the inputs of other encodings into their own (or the nearest the type
// holds). (Not SD2: the program writes its resource fork as "._" into the
// current folder, where libsndfile then takes it for the resource fork of
// every input read through callbacks, MP3s among them.)
std::vector<Case> cases()
{
    return {
        {"float.wav", "a.wav", k16, 0x0d8435f8f0d971a1ull},
        {"float.wav", "a.wav", k24, 0x9d41b8fc59b3a746ull},
        {"float.wav", "a.wav", kFloat, 0x391342c5ea9b97c4ull},
        {"float.wav", "a.aiff", k16, 0xb5b4bf6102bd6706ull},
        {"float.wav", "a.aiff", k24, 0xa4fb03907365e8c6ull},
        {"float.wav", "a.aiff", kFloat, 0x0e9d28035901868dull},
        {"float.wav", "a.au", k16, 0x8e104cccf96632a8ull},
        {"float.wav", "a.au", k24, 0xc489be8037d8d94cull},
        {"float.wav", "a.au", kFloat, 0x278ad341a6243a74ull},
        {"float.wav", "a.avr", k16, 0xf8066167a28820f9ull},
        {"float.wav", "a.caf", k16, 0x412d554c86b19146ull},
        {"float.wav", "a.caf", k24, 0x98305b22cf742c81ull},
        {"float.wav", "a.caf", kFloat, 0x11055f2e2d20e193ull},
        {"float.wav", "a.flac", k16, 0x15b94782341b0d38ull},
        {"float.wav", "a.flac", k24, 0x2959aba7ffc7be55ull},
        {"float.wav", "a.mat", k16, 0xf44ed6268a1f1231ull},
        {"float.wav", "a.mat", kFloat, 0x53023cabf6cb8412ull},
        {"float.wav", "a.mpc", k16, 0x0f71d75917c47ec9ull},
        {"float.wav", "a.paf", k16, 0xa27bb5a4bcbabf26ull},
        {"float.wav", "a.paf", k24, 0x1324980a2ae5e04cull},
        {"float.wav", "a.pvf", k16, 0x1c5b9726f4827800ull},
        {"float.wav", "a.raw", k16, 0x50dd126f46a52c6eull},
        {"float.wav", "a.raw", k24, 0x1e5bd9e62ce240e0ull},
        {"float.wav", "a.raw", kFloat, 0x107f0066a45cf2a9ull},
        {"float.wav", "a.rf64", k16, 0xeb7af3f029283a63ull},
        {"float.wav", "a.rf64", k24, 0x9081a631bfb3a79eull},
        {"float.wav", "a.rf64", kFloat, 0xacf6f6c1bf327fbaull},
        {"float.wav", "a.sf", k16, 0x993cca7a903252a6ull},
        {"float.wav", "a.sf", kFloat, 0x876162890ac165c7ull},
        {"float.wav", "a.voc", k16, 0x03d51b0315245ef1ull},
        {"float.wav", "a.w64", k16, 0x456616a76bb1169cull},
        {"float.wav", "a.w64", k24, 0xa3d1fbf3015c2055ull},
        {"float.wav", "a.w64", kFloat, 0x2a1766f5a10bd6cdull},
        // Short blocks: chunks of another length.
        {"float.wav", "a.wav", {"--encoding", "pcm16", "--block", "64"}, 0x0d8435f8f0d971a1ull},
        {"float.wav", "a.wav", {"--encoding", "pcm24", "--block", "1000"}, 0x9d41b8fc59b3a746ull},
        // Dither, whose generator runs on across the chunks.
        {"float.wav", "a.wav", {"--encoding", "pcm16", "--dither", "tpdf"}, 0x0b73b90069ad54a0ull},
        {"float.wav", "a.aiff", {"--encoding", "pcm24", "--dither", "tpdf"}, 0xda43557f59de0a12ull},
        {"float.wav", "a.flac", {"--encoding", "pcm16", "--dither", "tpdf"}, 0x8c03a9beb8a1fb8dull},
        {"float.wav", "a.wav", {"--encoding", "pcm16", "--dither", "tpdf", "--block", "100"}, 0x0b73b90069ad54a0ull},
        {"float-mono.wav", "a.wav", k16, 0xbae109b051b2ec3aull},
        {"float-mono.wav", "a.wav", {}, 0xedbbf650d73111f2ull},
        {"u8.wav", "a.wav", {}, 0x9f56f58bee16d236ull},
        {"u8.wav", "a.aiff", {}, 0x1e6a8d99ce07e0e2ull},
        {"u8.wav", "a.flac", {}, 0xa73b17eb2513b50full},
        {"s8.aiff", "a.wav", {}, 0x9f56f58bee16d236ull},
        {"s8.aiff", "a.wav", k16, 0x9bc09f466e0b18cdull},
        {"16.wav", "a.wav", {}, 0x4678f3a3f72bf428ull},
        {"16.wav", "a.aiff", {}, 0xd8e3ff70cbb20d99ull},
        {"16.wav", "a.flac", {}, 0x24175736a18dc9f5ull},
        {"16.wav", "a.wav", k24, 0xd83f5862b13ebf25ull},
        {"16.wav", "a.wav", kFloat, 0xcad190fd9d0504eaull},
        {"16.wav", "a.wav", {"--dither", "tpdf"}, 0xe9aef0f3b3989696ull},
        {"16-mono.wav", "a.wav", {}, 0x88d10406ae1c2cdaull},
        {"16.flac", "a.wav", {}, 0x4678f3a3f72bf428ull},
        {"16.flac", "a.flac", {}, 0x24175736a18dc9f5ull},
        {"24.aiff", "a.aiff", {}, 0xce5afda5d25d1b94ull},
        {"24.aiff", "a.wav", k16, 0x78299d98ae972fe2ull},
        {"24.aiff", "a.flac", {}, 0x9375ac37a0eade3dull},
        {"24.flac", "a.wav", {}, 0xe7763d70934891d8ull},
        {"24.flac", "a.caf", kFloat, 0xcc49eaabb5d5e19cull},
        {"32.wav", "a.wav", {}, 0x76ca3d738c65c785ull},
        {"32.wav", "a.aiff", {}, 0x11d051c7346fc109ull},
        {"32.wav", "a.flac", {}, 0x72b4198af4e8e6fbull},
        {"32.wav", "a.mat", {}, 0xc699b6965dcaf10aull},
        {"32.wav", "a.wav", k16, 0x5399995ec8f63c26ull},
        {"32.wav", "a.wav", kFloat, 0x0bf045ef674f6618ull},
        {"32.caf", "a.au", {}, 0x97a5208e669c46f7ull},
        {"double.wav", "a.wav", {}, 0xa2c2eb50a672bfdbull},
        {"double.wav", "a.au", {}, 0xbfca865b30c9df97ull},
        {"double.wav", "a.wav", k24, 0x9d41b8fc59b3a746ull},
        {"ulaw.au", "a.au", {}, 0x282c31f85b852779ull},
        {"ulaw.au", "a.wav", k16, 0xcda22fc750689b35ull},
        {"alaw.wav", "a.wav", {}, 0x3ca59f3932b04633ull},
        {"ima.wav", "a.wav", {}, 0x72f621b3ce4bb989ull},
        {"ima.wav", "a.flac", {}, 0xb1bd7a0fc1cbc459ull},
        // Files of one chunk, read and written on the effect's thread.
        {"short.wav", "a.wav", k16, 0xaddcc1306d95d95full},
        {"short.wav", "a.wav", k24, 0x68da03d21e48461eull},
        {"short.wav", "a.wav", kFloat, 0x515f826aab25d8bbull},
        {"short.wav", "a.flac", k16, 0xfa0df64652955ce6ull},
        {"short.wav", "a.wav", {"--encoding", "pcm16", "--dither", "tpdf"}, 0x0cfe4bc3d93788b1ull},
        {"short-16.wav", "a.wav", {}, 0xbd0b22e0efd0d5b9ull},
        {"short-16.wav", "a.flac", {}, 0x1c3e9a2ea871476cull},
        {"short-24.aiff", "a.wav", k16, 0xf7703d981fe58f68ull},
    };
}

std::string described(const Case& c)
{
    std::string s = std::string(c.input) + " -> " + c.output;
    for (const std::string& o : c.options)
        s += " " + o;
    return s;
}

// A folder of the inputs, removed with it.
struct Inputs {
    std::string dir;
    Inputs()
    {
        dir = (fs::temp_directory_path() / "morvek-outputs-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            dir.clear();
        for (const Input& in : kInputs)
            writeInput(dir + "/" + in.name, in.format, in.channels, in.frames);
    }
    ~Inputs() { fs::remove_all(dir); }
};

// The checksum of a case's output rendered through the plug-in.
uint64_t rendered(const Inputs& t, const Case& c, const std::string& plugin = kPassThrough)
{
    std::vector<std::string> args = {"render", "--quiet", "--plugin", plugin};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = t.dir + "/" + c.output;
    args.push_back(t.dir + "/" + c.input);
    args.push_back(out);
    EXPECT_EQ(run(args), 0) << described(c);
    const uint64_t sum = checksum(out);
    fs::remove(out);
    return sum;
}

TEST(Outputs, EveryTypeAndEncodingIsByteForByteWhatItWas)
{
    const Inputs t;
    ASSERT_FALSE(t.dir.empty());
    const std::vector<Case> table = cases();
    bool same = true;
    std::ostringstream got;
    for (const Case& c : table) {
        const uint64_t sum = rendered(t, c);
        EXPECT_EQ(sum, c.want) << described(c);
        same = same && sum == c.want;
        char line[32];
        std::snprintf(line, sizeof line, "0x%016" PRIx64 "ull", sum);
        got << "  " << described(c) << ": " << line << "\n";
    }
    if (!same)
        std::printf("the outputs' checksums, in the table's order:\n%s", got.str().c_str());
}

// A module that leaves the thread it is opened in rounding downward changes
// nothing of the output: the render's conversions run in the program's own
// mode, to nearest.
TEST(Outputs, AModulesRoundingModeIsNotTheConversions)
{
    const Inputs t;
    ASSERT_FALSE(t.dir.empty());
    const std::string roundsDown = std::string(BROKEN_MODULE_DIR) + "/broken_rounds_down.so";
    for (const Case& c : cases()) {
        const std::string in = c.input;
        if ((in == "float.wav" || in == "short.wav") && c.options.size() > 1 && c.options[1] != "float") {
            EXPECT_EQ(rendered(t, c, roundsDown), c.want) << described(c);
        }
    }
}

}  // namespace
