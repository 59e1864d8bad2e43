// Audio files through libsndfile: reading, and writing that either completes
// or leaves nothing behind.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include <string>
#include <vector>

namespace morvek::host {

// An open libsndfile handle, closed when destroyed, with the descriptor it
// reads through when it owns one (closed after it).
class SndFile {
public:
    SndFile() = default;
    SndFile(SNDFILE* f, int fd = -1) : f_(f), fd_(fd) {}
    ~SndFile() { reset(); }
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;
    SndFile(SndFile&& o) noexcept : f_(o.f_), fd_(o.fd_)
    {
        o.f_ = nullptr;
        o.fd_ = -1;
    }
    SndFile& operator=(SndFile&& o) noexcept
    {
        if (this != &o) {
            reset();
            f_ = o.f_;
            fd_ = o.fd_;
            o.f_ = nullptr;
            o.fd_ = -1;
        }
        return *this;
    }
    SNDFILE* get() const { return f_; }
    // Closes now; false if closing reported an error.
    bool reset();

private:
    SNDFILE* f_ = nullptr;
    int fd_ = -1;
};

// Standard error sent to /dev/null while it lives: decoders (the MP3 one)
// print notes of their own, which are not the program's messages.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// A file's text tags (title, artist, album, comment, date, track number,
// software, ...), as libsndfile reads and writes them: index k holds the
// string of SF_STR_FIRST + k, empty when absent.
struct Tags {
    std::vector<std::string> text;
};
Tags readTags(SNDFILE* f);

// An input open for reading, and its tags.
struct InputFile {
    SndFile file;
    Tags tags;
    SNDFILE* get() const { return file.get(); }
};

// Opens an input file for reading, "-" standard input; throws
// Failure(Exit::input) naming the file and the reason (not found, not
// readable, not an audio file or an unsupported format, a header that
// promises more frames than the file holds). A raw input (headerless
// samples) comes with info's format, channels and rate set; otherwise info
// is cleared and filled from the file. info.frames is SF_COUNT_MAX where
// the file does not say how long it is (an MP3 without an info frame): it
// is then read to its end. Standard input that is a file (`< file`) is read
// where it is; a pipe is kept whole in an unnamed file in the temporary
// folder first, which failing is Failure(Exit::output) naming that folder;
// a terminal is refused (Exit::usage), as no audio comes from one.
InputFile openInput(const std::string& path, SF_INFO& info, bool raw = false);

// Where frames were promised (total > 0) and fewer read, throws
// Failure(Exit::input): the input was cut short, and a shorter render would
// pass for a whole one.
void refuseShortInput(const std::string& shown, long long total, long long frames);

// How a path is named in messages: "standard input" or "standard output"
// for "-", "" quoted for an empty name.
std::string shownName(const std::string& path, bool output);

// The extension of a path's file name as written, without its dot; empty
// when there is none (a dot that starts the name, as in ".hidden", begins no
// extension).
std::string extensionAsWritten(const std::string& path);

// The file type (a --format value) that writes a file in the container of
// a libsndfile format: its major format's extension.
std::string typeOfFormat(int format);

// The folder a path names a file in ("." for a bare name).
std::string folderOf(const std::string& path);

// The output file type for `path`: `type` when one is given (a --format
// value), else the path's extension.
std::string outputType(const std::string& path, const std::string& type);

// The container format a file type names (wav, aiff, flac, ogg, opus, mp3,
// raw, ...: libsndfile's extensions); throws Failure(Exit::output) naming
// path for an unknown one, and the types that can be written, then advice
// when given. formatForPath takes the type from the extension.
int formatForType(const std::string& type, const std::string& path, const std::string& advice = "");
int formatForPath(const std::string& path);

// How an MP3 is encoded: at a constant bit rate of kbps, or (kbps 0) at a
// variable one of quality 0 (best) to 9. given: the user chose, which no
// other file type takes.
struct Mp3Rate {
    int kbps = 0;
    int quality = 2;
    bool given = false;
};

// The full libsndfile format for writing `path` as a file of `type`: its
// container with the requested encoding (a subtype), or, without one, the
// input's own encoding or the nearest one the container can hold. Throws
// Failure(Exit::usage) for an encoding or an MP3 rate the type cannot
// take, naming those it can, and Failure(Exit::output) for a rate or a
// channel count it cannot hold.
int outputFormat(const std::string& path, const std::string& type, int inputFormat, int requestedSubtype,
                 int rate, int channels, const Mp3Rate& mp3 = {});

// The tags as a file of `format` can take them: FLAC, Ogg and CAF hold
// UTF-8 text only, so there a tag that is not UTF-8 but plainly Latin-1 is
// converted, and one that is neither is left out; other types take the
// tags as they are. changes says what was done, "" when nothing was.
Tags tagsFor(int format, const Tags& tags, std::string& changes);

// Throws Failure(Exit::usage) when output names the same file as input,
// also through another path or a link.
void refuseSameFile(const std::string& input, const std::string& output);

// Throws Failure(Exit::output) when path is a folder, which no file can
// replace.
void refuseFolder(const std::string& path);

// A file being written that has no name until publish() gives it its
// target's, replacing what was there. On Linux it is an unnamed file of the
// target's folder (O_TMPFILE), so that a failure, a signal or a crash leaves
// nothing behind; where the file system cannot make one, a hidden temporary
// name is used, removed on failure and on the signals that end the program.
// A target that is a symbolic link is written through: its final target is
// replaced and the link stays. An existing target's permissions are kept;
// a new file gets newMode less the umask.
class StagedFile {
public:
    StagedFile(const std::string& target, mode_t newMode);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // Flushes to disk, closes and names the file; throws Failure(Exit::output).
    void publish();

private:
    std::string shown_, target_, folder_, temp_;
    int fd_ = -1;
    mode_t mode_ = 0;
    bool chmodNeeded_ = false;
};

// Removes the hidden temporary names of staged files still being written;
// safe in a signal handler.
void removeStagedNames();

// What has reached its destination so far: files published (each counted
// while the signals that end the program are held back, so that a handler
// never misses one) and bytes written to standard output. Read by signal
// handlers, so lock-free.
struct Delivered {
    std::atomic<int> files{0};
    std::atomic<long long> bytesToStdout{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

// Where this process counts what it delivers: its own storage, unless
// pointed elsewhere (a batch's child counts into memory its parent reads).
Delivered& delivered();
void countDeliveredIn(Delivered* d);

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
    void commit();
    const std::string& tagChanges() const { return tagChanges_; }

    // What libsndfile reads and writes through: the staged file's
    // descriptor, and the first error of a write.
    struct Io {
        int fd = -1;
        int error = 0;
        off_t flushed = 0;  // bytes whose writing to disk has been started
    };

private:
    std::string path_, tagChanges_;
    std::optional<StagedFile> staged_;  // none when writing to standard output
    std::string temporaryFolder_;       // where standard output's file is kept until then
    Io io_;
    SndFile file_;
    int channels_ = 0;
    int bits_ = 0;  // of an integer encoding, 0 for the others
    Dither dither_ = Dither::none;
    uint64_t seed_ = 0x2545F4914F6CDD1Dull;
    std::vector<int> ints_;
};

// Writes a whole interleaved float file at once, atomically.
void writeFloatFile(const std::string& path, const std::vector<float>& interleaved, int channels,
                    int rate);

}  // namespace morvek::host
