#include "audiofile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "delivered.h"
#include "failure.h"
#include "file_io.h"
#include "file_names.h"
#include "platform.h"

namespace morvek::host {

namespace {

// What the temporary file of a render to standard output is said to hold.
const char* const kStdoutCopy = "the output for standard output";

// libsndfile's reads and writes on the staged file, through which every
// write error is seen, also those of the encoder's last frames at close.
using Io = AtomicOutput::Io;

// What is held back written out; false, the error kept, when it cannot be.
bool writePending(Io* io)
{
    size_t done = 0;
    while (done < io->pending.size() && !io->error) {
        const long long n = writeSome(io->fd, io->pending.data() + done, io->pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            io->error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(n);
    }
    io->pending.clear();
    return !io->error;
}

sf_count_t ioLength(void* user)
{
    Io* io = static_cast<Io*>(user);
    writePending(io);
    return fileSize(io->fd);
}

sf_count_t ioSeek(sf_count_t offset, int whence, void* user)
{
    Io* io = static_cast<Io*>(user);
    if (!writePending(io))
        return -1;
    return seekFile(io->fd, offset, whence);
}

sf_count_t ioRead(void* ptr, sf_count_t count, void* user)
{
    Io* io = static_cast<Io*>(user);
    if (!writePending(io))
        return 0;
    return readFully(io->fd, ptr, count);
}

// libsndfile writes in pieces of a few kilobytes: they are gathered into
// Io::kPending bytes for each write to the file.
sf_count_t ioWrite(const void* ptr, sf_count_t count, void* user)
{
    Io* io = static_cast<Io*>(user);
    if (io->error)
        return 0;
    if (io->pending.capacity() < Io::kPending)
        io->pending.reserve(Io::kPending);
    const char* bytes = static_cast<const char*>(ptr);
    io->pending.insert(io->pending.end(), bytes, bytes + count);
    if (io->pending.size() >= Io::kPending && !writePending(io))
        return 0;
    return count;
}

sf_count_t ioTell(void* user)
{
    Io* io = static_cast<Io*>(user);
    const long long at = seekFile(io->fd, 0, SEEK_CUR);
    return at < 0 ? at : at + static_cast<long long>(io->pending.size());
}

SF_VIRTUAL_IO virtualIo = {ioLength, ioSeek, ioRead, ioWrite, ioTell};

// The sample size of an integer encoding, 0 for every other one.
int integerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

}  // namespace

AtomicOutput::AtomicOutput(const std::string& path, SF_INFO info, Dither dither, const Tags& tags,
                           const Mp3Rate& mp3)
    : path_(shownName(path, true)), channels_(info.channels), bits_(integerBits(info.format)), dither_(dither)
{
    if (path == "-") {
        // Standard output gets the whole file at commit, from an unnamed
        // temporary file: most containers need to seek back to finish their
        // header, which a pipe cannot, and a failed render writes nothing.
        temporaryFolder_ = temporaryFolder();
        io_.fd = unnamedTemporary(temporaryFolder_);
        if (io_.fd < 0)
            temporaryFailed(temporaryFolder_, kStdoutCopy, errno);
        file_ = SndFile(sf_open_virtual(&virtualIo, SFM_WRITE, &info, &io_));
    } else {
        staged_.emplace(path, 0666);
        io_.fd = staged_->fd();
        file_ = SndFile(sf_open_virtual(&virtualIo, SFM_WRITE, &info, &io_));
    }
    if (!file_.get())
        fail(Exit::output, "%s: cannot be written (%s)", path_.c_str(), sf_strerror(nullptr));
    // Before any audio, as some containers (FLAC, Ogg) require; a tag the
    // file type cannot hold is refused by libsndfile and left out.
    const Tags fit = tagsFor(info.format, tags, tagChanges_);
    for (size_t k = 0; k < fit.text.size(); ++k)
        if (!fit.text[k].empty())
            sf_set_string(file_.get(), SF_STR_FIRST + static_cast<int>(k), fit.text[k].c_str());
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // The encoder takes a level from 0 to 1: for a constant bit rate,
        // one between the highest and the lowest of the rate's bit rates
        // (it keeps the one nearest), for a variable one a tenth of the
        // quality.
        const std::vector<int> kbps = mp3Bitrates(info.samplerate);
        int mode = mp3.kbps ? SF_BITRATE_MODE_CONSTANT : SF_BITRATE_MODE_VARIABLE;
        double level = mp3.kbps ? static_cast<double>(kbps.back() - mp3.kbps) / (kbps.back() - kbps.front())
                                : mp3.quality / 10.0;
        sf_command(file_.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        if (sf_command(file_.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
            fail(Exit::output, "%s: the MP3 encoder refused its settings (%s)", path_.c_str(),
                 sf_strerror(file_.get()));
    }
}

AtomicOutput::~AtomicOutput()
{
    file_.reset();
    if (!staged_ && io_.fd >= 0)
        close(io_.fd);
}

void AtomicOutput::write(const float* interleaved, sf_count_t frames)
{
    // (All the interleaved samples as one run.)
    if (frames > 0)
        put({interleaved, 0, 1}, static_cast<size_t>(frames) * static_cast<size_t>(channels_), false);
}

uint32_t AtomicOutput::writeRuns(const float* runs, size_t stride, size_t frames)
{
    return put({runs, stride, static_cast<size_t>(channels_)}, frames, true);
}

uint32_t AtomicOutput::put(Runs<const float> in, size_t frames, bool check)
{
    const size_t samples = frames * in.channels;
    const sf_count_t outFrames = static_cast<sf_count_t>(samples / static_cast<size_t>(channels_));
    uint32_t peak;
    sf_count_t done;
    if (bits_ == 16 && dither_ == Dither::none) {
        peak = interleaveInt16(in, frames, int16_.atLeast(samples));
        if (check && peak >= kNonFinite)
            return peak;
        done = sf_writef_short(file_.get(), int16_.data(), outFrames);
    } else if (bits_ && dither_ == Dither::none) {
        peak = interleaveInt32(in, frames, bits_, int32_.atLeast(samples));
        if (check && peak >= kNonFinite)
            return peak;
        done = sf_writef_int(file_.get(), int32_.data(), outFrames);
    } else {
        peak = interleaveFloats(in, frames, floats_.atLeast(samples));
        if (check && peak >= kNonFinite)
            return peak;
        if (bits_) {
            // Triangular (TPDF) dither: two uniform values in [0, 1) from a
            // xorshift generator, whose difference is triangular over
            // (-1, 1) LSB, added before rounding; the steps placed in the
            // top bits of an int32, which libsndfile narrows without
            // rounding again.
            const float* v = floats_.data();
            int32_t* k = int32_.atLeast(samples);
            const double scale = std::ldexp(1.0, bits_ - 1);
            const double top = scale - 1.0;
            const int64_t step = int64_t{1} << (32 - bits_);
            for (size_t i = 0; i < samples; ++i) {
                double u[2];
                for (double& x : u) {
                    seed_ ^= seed_ << 13;
                    seed_ ^= seed_ >> 7;
                    seed_ ^= seed_ << 17;
                    x = static_cast<double>(seed_ >> 11) * 0x1.0p-53;
                }
                k[i] = static_cast<int32_t>(roundedSteps(static_cast<double>(v[i]) * scale + (u[0] - u[1]), scale,
                                                         top) * step);
            }
            done = sf_writef_int(file_.get(), k, outFrames);
        } else {
            done = sf_writef_float(file_.get(), floats_.data(), outFrames);
        }
    }
    written(done, outFrames);
    return peak;
}

void AtomicOutput::written(sf_count_t written, sf_count_t frames)
{
    if (io_.error && !staged_)
        temporaryFailed(temporaryFolder_, kStdoutCopy, io_.error);
    if (written != frames || io_.error)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(),
             io_.error ? std::strerror(io_.error) : sf_strerror(file_.get()));
    // Start writing what has been written to disk now, without waiting for
    // it, so that the flush before the file is named has little left to do.
    // A disk that fails or is full fails the render now; any other refusal
    // leaves the hint untaken (the flush checks everything).
    const long long size = staged_ ? fileSize(io_.fd) : -1;
    if (size > io_.flushed) {
        if (const int error = startWriteBack(io_.fd, io_.flushed, size))
            fail(Exit::output, "%s: write failed (%s)", path_.c_str(), std::strerror(error));
        io_.flushed = size;
    }
}

void AtomicOutput::commit()
{
    if (!staged_) {
        const bool closed = file_.reset();
        writePending(&io_);
        if (io_.error)
            temporaryFailed(temporaryFolder_, kStdoutCopy, io_.error);
        if (!closed)
            fail(Exit::output, "%s: write failed while closing", path_.c_str());
        if (seekFile(io_.fd, 0, SEEK_SET) != 0)
            temporaryFailed(temporaryFolder_, kStdoutCopy, errno);
        // What reaches the pipe is counted as it goes: a reader that stops
        // early (| head) has had part of it, which the messages say.
        std::atomic<long long>& sent = delivered().bytesToStdout;
        const Copied copied = copyAll(io_.fd, STDOUT_FILENO, &sent);
        if (copied == Copied::readFailed)
            temporaryFailed(temporaryFolder_, kStdoutCopy, errno);
        if (copied == Copied::writeFailed) {
            if (sent > 0)
                fail(Exit::output, "%s: write failed after %lld bytes of it (%s)", path_.c_str(), sent.load(),
                     std::strerror(errno));
            fail(Exit::output, "%s: write failed (%s)", path_.c_str(), std::strerror(errno));
        }
        return;
    }
    sf_write_sync(file_.get());
    const int err = sf_error(file_.get());
    if (err != SF_ERR_NO_ERROR)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(), sf_error_number(err));
    const bool closed = file_.reset();
    writePending(&io_);
    if (io_.error)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(), std::strerror(io_.error));
    if (!closed)
        fail(Exit::output, "%s: write failed while closing", path_.c_str());
    staged_->publish();
}

void writeFloatFile(const std::string& path, const std::vector<float>& interleaved, int channels,
                    int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = formatForPath(path) | SF_FORMAT_FLOAT;
    AtomicOutput out(path, info);
    out.write(interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels)));
    out.commit();
}

}  // namespace morvek::host
