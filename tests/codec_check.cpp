// The audio libraries as the program uses them, checked alike on Linux and
// on Windows (there cross-built against the static libraries that
// tools/win-libs.sh makes, and run under Wine), so that the two builds'
// answers can be compared:
//
//   codec_check formats           every major format libsndfile knows, each
//                                 with the subtypes it writes in stereo at
//                                 48 kHz, one line each
//   codec_check roundtrip DIR     writes WAV, AIFF, FLAC, Ogg Vorbis, Opus and
//                                 MP3 files (at a variable and at a constant
//                                 bit rate) in DIR and reads them back: the
//                                 frame count, and the lossless ones' samples
//                                 to the bit, the lossy ones' signal close
//                                 to what was written; and FFTW's real
//                                 transform and back
//   codec_check same DIR1 DIR2    the files two roundtrip runs wrote (the two
//                                 builds') are the same bytes, the Ogg
//                                 streams' serial numbers aside
//   codec_check decode FILE OUT.raw
//                                 FILE's samples as the program reads them,
//                                 floats, to OUT.raw
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fftw3.h>
#include <sndfile.h>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr sf_count_t kFrames = 48000 + 123;  // not a whole number of codec blocks

int listFormats()
{
    int majors = 0, subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    for (int m = 0; m < majors; ++m) {
        SF_FORMAT_INFO major{};
        major.format = m;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
        std::printf("%s (%s):", major.name, major.extension);
        for (int s = 0; s < subtypes; ++s) {
            SF_FORMAT_INFO subtype{};
            subtype.format = s;
            sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &subtype, sizeof subtype);
            SF_INFO info{};
            info.samplerate = kRate;
            info.channels = kChannels;
            info.format = major.format | subtype.format;
            if (sf_format_check(&info))
                std::printf(" %s;", subtype.name);
        }
        std::printf("\n");
    }
    return 0;
}

// Two tones, one a channel, under bursts of noise (loud for the first
// quarter of every three quarters of a second, quiet for the rest; low-
// passed on the left), and on the right every other tenth of a second a
// sawtooth; the low byte (or two) clear so that a 24- or 16-bit file holds
// every sample exactly. The noise and the sawtooth have the encoders do
// more than code steady tones: with tones alone, a difference in how
// Vorbis rounds its half-way cases went unseen. The tones come from the
// recurrence sin((n+1)w) = 2cos(w)sin(nw) - sin((n-1)w) on cos(w) and
// sin(w) written out, the noise from a linear congruential generator:
// plain arithmetic, the same samples on every platform. (The C library's
// sine is not the same: MinGW's differs from glibc's in the last bits for
// the larger arguments, and encoders given other samples write other
// files.)
struct Tone {
    double amplitude, cosW, sinW;  // w = 2 pi f / kRate
};
constexpr double kFullScale = 2147483647.0;
constexpr Tone kTones[kChannels] = {
    {0.25 * kFullScale, 0x1.ff26a8992c474p-1, 0x1.d79083a6f4f8dp-5},   // 440 Hz
    {0.125 * kFullScale, 0x1.fb9ea92ec689bp-1, 0x1.0b5150f6da2d0p-3},  // 1000 Hz
};

std::vector<int32_t> testSignal(int bits)
{
    std::vector<int32_t> signal(static_cast<size_t>(kFrames) * kChannels);
    const int32_t mask = static_cast<int32_t>(~0u << (32 - bits));
    double before[kChannels], now[kChannels];
    for (int ch = 0; ch < kChannels; ++ch) {
        before[ch] = -kTones[ch].sinW;  // sin(-w)
        now[ch] = 0;
    }
    uint32_t noise = 1;
    float left = 0, right = 0;  // the noise, each low-passed
    for (sf_count_t i = 0; i < kFrames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        left = 0.9f * left + 0.1f * (static_cast<float>(static_cast<int32_t>(noise)) / 2147483648.0f);
        noise = noise * 1664525u + 1013904223u;
        right = 0.5f * right + 0.5f * (static_cast<float>(static_cast<int32_t>(noise)) / 2147483648.0f);
        const float level = i % (kRate * 3 / 4) < kRate / 4 ? 0.4f : 0.05f;
        const bool sawtooth = i / (kRate / 10) % 2 == 1;
        const double under[kChannels] = {
            2 * level * left, level * right + (sawtooth ? 0.1f * static_cast<float>(i % 109 - 54) / 54 : 0.0f)};
        for (int ch = 0; ch < kChannels; ++ch) {
            const double x = kTones[ch].amplitude * now[ch] + kFullScale * under[ch];
            signal[static_cast<size_t>(i) * kChannels + ch] = static_cast<int32_t>(std::lrint(x)) & mask;
            const double next = 2 * kTones[ch].cosW * now[ch] - before[ch];
            before[ch] = now[ch];
            now[ch] = next;
        }
    }
    return signal;
}

struct Case {
    const char* name;
    const char* file;
    int format;
    int bits;  // exact at this resolution; 0: lossy
    // MP3's encoder set as the program sets it: at a variable bit rate of
    // quality 2 (its default), or at a constant one.
    int bitrateMode = -1;  // SF_BITRATE_MODE_...; -1: the library's default
    double level = 0;      // SFC_SET_COMPRESSION_LEVEL's
};

// Every format the program writes, each as it writes it, for the round
// trips and for the two platforms' files to be compared.
const Case kCases[] = {
    {"WAV", "check.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
    {"AIFF", "check.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
    {"FLAC", "check.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
    {"Ogg Vorbis", "check.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0},
    {"Opus", "check.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0},
    {"MP3", "check.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, SF_BITRATE_MODE_VARIABLE, 0.2},
    {"MP3 at 192 kbit/s", "check-cbr.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, SF_BITRATE_MODE_CONSTANT,
     (320.0 - 192) / (320 - 32)},
};

bool roundTrip(const std::string& dir, const Case& c)
{
    const std::string path = dir + "/" + c.file;
    const std::vector<int32_t> written = testSignal(c.bits ? c.bits : 24);
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = c.format;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!out) {
        std::printf("FAIL %s: cannot write %s: %s\n", c.name, path.c_str(), sf_strerror(nullptr));
        return false;
    }
    if (c.bitrateMode >= 0) {
        // (As the program does: the mode's answer is no success flag, the
        // level's is.)
        int mode = c.bitrateMode;
        double level = c.level;
        sf_command(out, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        if (sf_command(out, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
            std::printf("FAIL %s: the encoder refuses its settings: %s\n", c.name, sf_strerror(out));
            sf_close(out);
            return false;
        }
    }
    const sf_count_t put = sf_writef_int(out, written.data(), kFrames);
    const int closed = sf_close(out);
    if (put != kFrames || closed != 0) {
        std::printf("FAIL %s: %lld of %lld frames written (close: %d)\n", c.name, static_cast<long long>(put),
                    static_cast<long long>(kFrames), closed);
        return false;
    }

    SF_INFO readInfo{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &readInfo);
    if (!in) {
        std::printf("FAIL %s: cannot read %s back: %s\n", c.name, path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<int32_t> read(written.size() + 4096 * kChannels);
    const sf_count_t got = sf_readf_int(in, read.data(), kFrames + 4096);
    sf_close(in);
    if (readInfo.format != c.format || readInfo.channels != kChannels || readInfo.samplerate != kRate ||
        readInfo.frames != kFrames || got != kFrames) {
        std::printf("FAIL %s: read back as format 0x%x, %d channels, %d Hz, %lld frames (%lld read); "
                    "written 0x%x, %d, %d, %lld\n",
                    c.name, readInfo.format, readInfo.channels, readInfo.samplerate,
                    static_cast<long long>(readInfo.frames), static_cast<long long>(got), c.format, kChannels,
                    kRate, static_cast<long long>(kFrames));
        return false;
    }
    if (c.bits) {
        for (size_t i = 0; i < written.size(); ++i) {
            if (read[i] != written[i]) {
                std::printf("FAIL %s: sample %zu (channel %zu) reads 0x%08x, written 0x%08x\n", c.name,
                            i / kChannels, i % kChannels, static_cast<uint32_t>(read[i]),
                            static_cast<uint32_t>(written[i]));
                return false;
            }
        }
        std::printf("%s: %lld frames, every sample as written\n", c.name, static_cast<long long>(got));
    } else {
        // A lossy codec keeps the tones: what it changes is far below them
        // (a file out of step, silent or noise would not be).
        double signal = 0, error = 0;
        for (size_t i = 0; i < written.size(); ++i) {
            const double x = written[i], d = static_cast<double>(read[i]) - x;
            signal += x * x;
            error += d * d;
        }
        const double snr = 10 * std::log10(signal / (error > 0 ? error : 1));
        if (!(snr > 10)) {
            std::printf("FAIL %s: the signal reads back %.1f dB above its error (at least 10 expected)\n", c.name,
                        snr);
            return false;
        }
        std::printf("%s: %lld frames, the signal %.1f dB above its error\n", c.name, static_cast<long long>(got),
                    snr);
    }
    return true;
}

// FFTW as the analysis uses it (real input, double, planned by estimate),
// its SIMD kernels included: a noise transformed and back is the noise
// again, to within the transform's rounding. (The spectrum is not the
// Linux one to the bit: FFTW's twiddle factors come from the C library's
// sine and cosine.)
bool fftRoundTrip()
{
    constexpr size_t n = 16384;
    double* in = fftw_alloc_real(n);
    double* back = fftw_alloc_real(n);
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    fftw_plan forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, spectrum, FFTW_ESTIMATE);
    fftw_plan backward = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, back, FFTW_ESTIMATE);
    uint32_t noise = 1;
    for (size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        in[i] = static_cast<double>(static_cast<int32_t>(noise)) / 2147483648.0;
    }
    fftw_execute(forward);
    fftw_execute(backward);
    double largest = 0;
    for (size_t i = 0; i < n; ++i)
        largest = std::fmax(largest, std::fabs(back[i] / n - in[i]));
    fftw_destroy_plan(backward);
    fftw_destroy_plan(forward);
    fftw_free(spectrum);
    fftw_free(back);
    fftw_free(in);
    if (!(largest < 1e-12)) {
        std::printf("FAIL FFT: a %zu-point transform and back is off by %g\n", n, largest);
        return false;
    }
    std::printf("FFT: a %zu-point transform and back, off by %g at most\n", n, largest);
    return true;
}

int roundTrips(const std::string& dir)
{
    int failed = 0;
    for (const Case& c : kCases)
        failed += !roundTrip(dir, c);
    failed += !fftRoundTrip();
    return failed ? 1 : 0;
}

bool readFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    unsigned char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        bytes.insert(bytes.end(), block, block + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Where an Ogg file differs from another, as a message; empty when every
// page holds the same bytes but for its stream's serial number and the
// checksum over it, which libsndfile draws at random for each stream.
std::string oggDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    size_t at = 0, page = 0;
    for (; at < a.size() && at < b.size(); ++page) {
        if (a.size() - at < 27 || std::memcmp(&a[at], "OggS", 4) != 0)
            return "page " + std::to_string(page) + " is not an Ogg page";
        const size_t segments = a[at + 26];
        size_t length = 27 + segments;
        for (size_t k = 0; k < segments && at + 27 + k < a.size(); ++k)
            length += a[at + 27 + k];
        if (length > a.size() - at || length > b.size() - at)
            return "page " + std::to_string(page) + " is cut short";
        for (size_t k = 0; k < length; ++k) {
            const bool serialOrChecksum = (k >= 14 && k < 18) || (k >= 22 && k < 26);
            if (!serialOrChecksum && a[at + k] != b[at + k])
                return "page " + std::to_string(page) + " differs at byte " + std::to_string(at + k);
        }
        at += length;
    }
    return a.size() == b.size() ? "" : "one has pages past the other's end";
}

// The files two builds wrote of the same samples with the same settings:
// the same bytes, but for the Ogg streams' serial numbers.
int sameFiles(const std::string& dirA, const std::string& dirB)
{
    int failed = 0;
    for (const Case& c : kCases) {
        std::vector<unsigned char> a, b;
        if (!readFile(dirA + "/" + c.file, a) || !readFile(dirB + "/" + c.file, b)) {
            std::printf("FAIL %s: %s cannot be read in both folders\n", c.name, c.file);
            ++failed;
            continue;
        }
        const bool ogg = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
        std::string difference;
        if (ogg) {
            difference = oggDifference(a, b);
        } else if (a != b) {
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at])
                ++at;
            difference = "they differ from byte " + std::to_string(at) + " on (" + std::to_string(a.size()) +
                         " and " + std::to_string(b.size()) + " bytes)";
        }
        if (!difference.empty()) {
            std::printf("FAIL %s: %s\n", c.name, difference.c_str());
            ++failed;
        } else {
            std::printf("%s: %zu bytes, the same%s\n", c.name, a.size(),
                        ogg ? " but for the stream's serial number" : "");
        }
    }
    return failed ? 1 : 0;
}

// A file's samples as the program reads them (floats, interleaved), for
// the two platforms' decoders to be compared to the bit.
int decode(const char* in, const char* out)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(in, SFM_READ, &info);
    if (!file) {
        std::printf("FAIL: cannot read %s: %s\n", in, sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    FILE* f = std::fopen(out, "wb");
    const bool ok = got == info.frames && f && std::fwrite(samples.data(), sizeof(float), samples.size(), f) == samples.size();
    const bool closed = f && std::fclose(f) == 0;
    if (!ok || !closed) {
        std::printf("FAIL: %s: %lld of %lld frames read, or %s not written\n", in, static_cast<long long>(got),
                    static_cast<long long>(info.frames), out);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "formats") == 0)
        return listFormats();
    if (argc == 3 && std::strcmp(argv[1], "roundtrip") == 0)
        return roundTrips(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0)
        return decode(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "same") == 0)
        return sameFiles(argv[2], argv[3]);
    std::fprintf(stderr, "usage: codec_check formats | roundtrip DIR | decode FILE OUT.raw | same DIR DIR\n");
    return 2;
}
