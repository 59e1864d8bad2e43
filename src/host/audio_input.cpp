#include "audio_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "failure.h"
#include "file_io.h"
#include "file_names.h"
#include "messages.h"
#include "platform.h"
#include "samples.h"

namespace morvek::host {

namespace {

// Bytes per frame of an uncompressed encoding, 0 for the others.
long long frameBytes(const SF_INFO& info)
{
    long long sample = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        sample = 1;
        break;
    case SF_FORMAT_PCM_16:
        sample = 2;
        break;
    case SF_FORMAT_PCM_24:
        sample = 3;
        break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        sample = 4;
        break;
    case SF_FORMAT_DOUBLE:
        sample = 8;
        break;
    default:
        break;
    }
    return sample * info.channels;
}

// The number in the first line of libsndfile's header log that starts with
// key and a colon, or -1.
long long logged(const std::string& log, const char* key)
{
    const std::string k = key;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        size_t i = line.find_first_not_of(' ');
        if (i == std::string::npos || line.compare(i, k.size(), k) != 0)
            continue;
        i = line.find_first_not_of(' ', i + k.size());
        if (i == std::string::npos || line[i] != ':')
            continue;
        long long v = -1;
        if (std::sscanf(line.c_str() + i + 1, "%lld", &v) == 1)
            return v;
    }
    return -1;
}

// The frames a file's header says it holds, where the container states it
// (or the size of its sample data, for uncompressed encodings); -1 when not
// known. libsndfile itself trusts the file's length over the header, and
// sizes of 2^31 and beyond are what streaming writers put in place of one.
long long claimedFrames(SNDFILE* f, const SF_INFO& info)
{
    std::vector<char> buf(16384, '\0');
    sf_command(f, SFC_GET_LOG_INFO, buf.data(), static_cast<int>(buf.size() - 1));
    const std::string log = buf.data();
    const long long bytesPerFrame = frameBytes(info);
    auto fromBytes = [&](long long bytes, long long header) -> long long {
        if (bytes < header || bytes >= 0x7FFFF000LL || bytesPerFrame == 0)
            return -1;
        return (bytes - header) / bytesPerFrame;
    };
    switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
        return fromBytes(logged(log, "data"), 0);
    case SF_FORMAT_RF64:
        return logged(log, "Frames");
    case SF_FORMAT_W64:
        return fromBytes(logged(log, "data"), 24);  // the size counts the chunk's own header
    case SF_FORMAT_AIFF: {
        const long long frames = logged(log, "Frames");
        return frames >= 0x7FFFF000LL ? -1 : frames;
    }
    case SF_FORMAT_AU:
        return fromBytes(logged(log, "Data Size"), 0);
    default:
        return -1;
    }
}

// Standard input as a descriptor libsndfile reads every format from, and can
// tell a truncated file by: itself when it is a file read from its start,
// else (a pipe) an unnamed copy of all of it in the temporary folder.
int standardInput()
{
    if (isTerminal(STDIN_FILENO))
        fail(Exit::usage, "standard input: is a terminal, and audio does not come from one; pipe it in "
                          "(cat in.wav | morvek render - OUTPUT) or name the INPUT file");
    if (isRegularFile(STDIN_FILENO) && seekFile(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        const int fd = duplicate(STDIN_FILENO);
        if (fd < 0)
            fail(Exit::input, "standard input: cannot be read (%s)", std::strerror(errno));
        return fd;
    }
    const std::string folder = temporaryFolder();
    const int fd = unnamedTemporary(folder);
    if (fd < 0)
        temporaryFailed(folder, "standard input", errno);
    const Copied copied = copyAll(STDIN_FILENO, fd);
    const int error = errno;
    if (copied == Copied::readFailed) {
        close(fd);
        fail(Exit::input, "standard input: cannot be read (%s)", std::strerror(error));
    }
    if (copied == Copied::writeFailed || seekFile(fd, 0, SEEK_SET) != 0) {
        const int why = copied == Copied::writeFailed ? error : errno;
        close(fd);
        temporaryFailed(folder, "standard input", why);
    }
    return fd;
}

// libsndfile stops reading an MP3 at the length the decoder gives it, which
// without an info frame (Xing, Info, VBRI) stating the frames is an estimate
// from the file's size and its first frame's bit rate: whole files would be
// cut short where it is too low and taken for truncated ones where it is
// too high. Read through these callbacks, which cannot seek to the end, the
// decoder has no size to estimate from: it takes the length an info frame
// states, and without one reads to the last frame. The descriptor is the
// user data.
int ioFd(void* user)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(user));
}

sf_count_t endlessLength(void* user)
{
    return fileSize(ioFd(user));
}

sf_count_t endlessSeek(sf_count_t offset, int whence, void* user)
{
    if (whence == SEEK_END)
        return -1;
    return seekFile(ioFd(user), offset, whence);
}

sf_count_t endlessRead(void* ptr, sf_count_t count, void* user)
{
    return readFully(ioFd(user), ptr, count);
}

sf_count_t endlessTell(void* user)
{
    return seekFile(ioFd(user), 0, SEEK_CUR);
}

SF_VIRTUAL_IO endlessIo = {endlessLength, endlessSeek, endlessRead, nullptr, endlessTell};

// The tags of an input libsndfile has opened, and the input itself, opened
// again through endlessIo if it is an MP3 (its tags are read first: one at
// the file's end is found only by a decoder that can seek there). reopen
// gives a new descriptor of the file.
template <class Reopen>
InputFile withTags(SndFile file, SF_INFO& info, const std::string& shown, Reopen reopen)
{
    InputFile in;
    in.tags = readTags(file.get());
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        const int fd = reopen();
        file.reset();
        if (fd < 0 || seekFile(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            if (fd >= 0)
                close(fd);
            fail(Exit::input, "%s: cannot be read (%s)", shown.c_str(), std::strerror(error));
        }
        SF_INFO again{};
        SNDFILE* f;
        {
            const DecoderNotesSilenced quiet;
            f = sf_open_virtual(&endlessIo, SFM_READ, &again, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        }
        if (!f) {
            close(fd);
            fail(Exit::input, "%s: not an audio file or an unsupported format (%s)", shown.c_str(),
                 sf_strerror(nullptr));
        }
        file = SndFile(f, fd);
        info = again;
    }
    in.file = std::move(file);
    return in;
}

}  // namespace

InputFile openInput(const std::string& path, SF_INFO& info, bool raw)
{
    const std::string name = shownName(path, false);
    int fd = -1;  // standard input's, which libsndfile closes with the file (or when it cannot open it)
    if (path == "-") {
        fd = standardInput();
    } else {
        PathStatus st;
        if (const int error = pathStatus(path, st))
            fail(Exit::input, "%s: %s", name.c_str(), error == ENOENT ? "not found" : std::strerror(error));
        if (st.folder)
            fail(Exit::input, "%s: is a folder, not an audio file", name.c_str());
        if (const int error = readAccess(path))
            fail(Exit::input, "%s: cannot be read (%s)", name.c_str(), std::strerror(error));
    }
    if (!raw)
        info = SF_INFO{};
    SNDFILE* f;
    std::string why;
    {
        const DecoderNotesSilenced quiet;  // decoders' own notes are not the program's messages
        f = fd >= 0 ? sf_open_fd(fd, SFM_READ, &info, SF_TRUE) : openSoundFile(path, SFM_READ, &info);
        // libsndfile answers data it cannot decode (an MP3 of noise, say)
        // with a note about missing files; the file is there and readable.
        if (!f) {
            why = sf_strerror(nullptr);
            if (why.rfind("File does not exist", 0) == 0)
                why = "unrecognised or damaged data";
        }
    }
    if (!f)
        fail(Exit::input, "%s: not an audio file or an unsupported format (%s)", name.c_str(), why.c_str());
    SndFile file(f);
    if (info.channels <= 0 || info.samplerate <= 0)
        fail(Exit::input, "%s: not an audio file or an unsupported format (%d channels at %d Hz)",
             name.c_str(), info.channels, info.samplerate);
    refuseShortInput(name, claimedFrames(f, info), info.frames);
    if (path == "-")
        return withTags(std::move(file), info, name, [fd] { return duplicate(fd); });
    return withTags(std::move(file), info, name, [&path] { return openFile(path, O_RDONLY); });
}

void refuseShortInput(const std::string& shown, long long total, long long frames)
{
    if (total > 0 && frames < total)
        fail(Exit::input, "%s: truncated: the header says %lld frames, the file holds %lld", shown.c_str(), total,
             frames);
}

InputReader::InputReader(SNDFILE* f, const SF_INFO& info, const std::string& name)
    : f_(f), channels_(static_cast<size_t>(info.channels)), name_(name),
      mpeg_((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
{
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        width_ = Width::int16;
        break;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        width_ = Width::int32;
        break;
    default:
        width_ = Width::floats;
        break;
    }
}

size_t InputReader::read(float* runs, size_t stride, size_t frames)
{
    const size_t samples = frames * channels_;
    const sf_count_t want = static_cast<sf_count_t>(frames);
    sf_count_t got;
    switch (width_) {
    case Width::int16:
        got = sf_readf_short(f_, int16_.atLeast(samples), want);
        break;
    case Width::int32:
        got = sf_readf_int(f_, int32_.atLeast(samples), want);
        break;
    default:
        got = sf_readf_float(f_, floats_.atLeast(samples), want);
        break;
    }
    if (got < 0 || (got == 0 && sf_error(f_) != SF_ERR_NO_ERROR)) {
        // (The MP3 decoder's own reason says nothing to a user, and the
        // frames it decoded in the failed read are not known.)
        if (mpeg_)
            fail(Exit::input, "%s: cannot be decoded to its end: the MP3 data is cut short or damaged",
                 name_.c_str());
        fail(Exit::input, "%s: read failed (%s)", name_.c_str(), sf_strerror(f_));
    }
    const size_t n = static_cast<size_t>(got);
    const Runs<float> out{runs, stride, channels_};
    uint32_t peak;
    switch (width_) {
    case Width::int16:
        peak = deinterleaveInt16(int16_.data(), n, out);
        break;
    case Width::int32:
        peak = deinterleaveInt32(int32_.data(), n, out);
        break;
    default:
        peak = deinterleaveFloats(floats_.data(), n, out);
        break;
    }
    if (peak >= kNonFinite) {
        const size_t k = firstNonFinite(floats_.data(), n * channels_);
        fail(Exit::input, "%s: non-finite sample (%g) at frame %lld", name_.c_str(),
             static_cast<double>(floats_.data()[k]), at_ + static_cast<long long>(k / channels_));
    }
    peak_ = std::max(peak_, static_cast<double>(peakValue(peak)));
    at_ += static_cast<long long>(n);
    return n;
}

}  // namespace morvek::host
