// Audio files through libsndfile: reading, and writing that either completes
// or leaves nothing behind.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace morvek::host {

// An open libsndfile handle, closed when destroyed.
class SndFile {
public:
    SndFile() = default;
    SndFile(SNDFILE* f) : f_(f) {}
    ~SndFile() { reset(); }
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;
    SndFile(SndFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    SndFile& operator=(SndFile&& o) noexcept
    {
        if (this != &o) {
            reset();
            f_ = o.f_;
            o.f_ = nullptr;
        }
        return *this;
    }
    SNDFILE* get() const { return f_; }
    // Closes now; false if closing reported an error.
    bool reset()
    {
        bool ok = true;
        if (f_)
            ok = sf_close(f_) == 0;
        f_ = nullptr;
        return ok;
    }

private:
    SNDFILE* f_ = nullptr;
};

// Opens an input file for reading; throws Failure(Exit::input) naming the
// file and the reason (not found, not readable, not an audio file or an
// unsupported format).
SndFile openInput(const std::string& path, SF_INFO& info);

// The container format an output path's extension names (SF_FORMAT_WAV,
// ...); throws Failure(Exit::output) for an unknown extension.
int formatForPath(const std::string& path);

// The full libsndfile format for writing `path`: its container with the
// requested encoding (a subtype), or, without one, the input's own encoding
// or the nearest one the container can hold.
int outputFormat(const std::string& path, int inputFormat, int requestedSubtype, int rate,
                 int channels);

// Throws Failure(Exit::usage) when output names the same file as input,
// also through another path or a link.
void refuseSameFile(const std::string& input, const std::string& output);

// Throws Failure(Exit::output) when path is a folder, which no file can
// replace.
void refuseFolder(const std::string& path);

// A new output file written under a temporary name in the target's own
// folder and renamed over the target by commit(); destroyed uncommitted, it
// removes itself, so a failure leaves no partial file and an existing target
// untouched.
class AtomicOutput {
public:
    AtomicOutput(const std::string& path, SF_INFO info);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Writes interleaved frames; throws Failure(Exit::output) on a short write.
    void write(const float* interleaved, sf_count_t frames);
    void commit();

private:
    std::string path_, temp_;
    SndFile file_;
    bool committed_ = false;
};

// Writes a whole interleaved float file at once, atomically.
void writeFloatFile(const std::string& path, const std::vector<float>& interleaved, int channels,
                    int rate);

}  // namespace morvek::host
