// Writing audio files through libsndfile: either the whole file is written
// or nothing is.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_types.h"
#include "sample_passes.h"
#include "sndfile_handle.h"
#include "staged_file.h"
#include "tags.h"

namespace morvek::host {

// How integer samples are rounded when written: to the nearest value, or
// with triangular (TPDF) dither of +-1 LSB from a fixed seed first.
enum class Dither { none, tpdf };

// An output audio file, staged until commit(); destroyed uncommitted, it
// leaves no file and an existing target untouched ("-": standard output,
// written as it goes, which a pipe cannot take back). Integer encodings get
// each sample rounded to the nearest step (k / 2^(bits-1) is written as k)
// and clipped to the encoding's range. A failure anywhere, also in the
// encoder's last writes at close, fails commit().
class AtomicOutput {
public:
    // The tags are written wherever the file type holds them, as tagsFor
    // makes them fit it (tagChanges() says what that changed); an MP3 is
    // encoded at mp3's rate.
    AtomicOutput(const std::string& path, SF_INFO info, Dither dither = Dither::none, const Tags& tags = {},
                 const Mp3Rate& mp3 = {});
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Writes interleaved frames; throws Failure(Exit::output) on a short write.
    void write(const float* interleaved, sf_count_t frames);
    // Writes frames from channel runs, channel c's from runs + c * stride,
    // converted, interleaved and measured in one pass (sample_passes.h):
    // their peak as the bits of its magnitude. At or above kNonFinite a
    // sample is not finite, and nothing is written.
    uint32_t writeRuns(const float* runs, size_t stride, size_t frames);
    void commit();
    const std::string& tagChanges() const { return tagChanges_; }

    // What libsndfile reads and writes through: the staged file's
    // descriptor, the first error of a write, and the bytes written but
    // held back until some kPending have gathered (each write a system
    // call: on Windows, under Wine, a costly one).
    struct Io {
        static constexpr size_t kPending = size_t{1} << 20;
        int fd = -1;
        int error = 0;
        long long flushed = 0;  // bytes whose writing to disk has been started
        std::vector<char> pending;
    };

private:
    // The frames in the encoding's width (sample_passes.h), then written;
    // the peak. Interleaved samples come as one run of all of them (frames
    // then counts the samples). With check, nothing is written when one
    // is not finite.
    uint32_t put(Runs<const float> in, size_t frames, bool check);
    void written(sf_count_t written, sf_count_t frames);

    std::string path_, tagChanges_;
    std::optional<StagedFile> staged_;  // none when writing to standard output
    std::string temporaryFolder_;       // where standard output's file is kept until then
    Io io_;
    SndFile file_;
    int channels_ = 0;
    int bits_ = 0;  // of an integer encoding, 0 for the others
    Dither dither_ = Dither::none;
    uint64_t seed_ = 0x2545F4914F6CDD1Dull;
    // The interleaved frames handed to libsndfile: 16-bit steps as int16s,
    // 8-, 24- and 32-bit ones as int32s, other encodings as floats.
    SampleBuffer<float> floats_;
    SampleBuffer<int16_t> int16_;
    SampleBuffer<int32_t> int32_;
};

// Writes a whole interleaved float file at once, atomically.
void writeFloatFile(const std::string& path, const std::vector<float>& interleaved, int channels,
                    int rate);

}  // namespace morvek::host
