#include "audiofile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstdlib>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace morvek::host {

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extensionOf(const std::string& path)
{
    return lower(extensionAsWritten(path));
}

// Every container libsndfile knows, with its extension.
std::vector<SF_FORMAT_INFO> majorFormats()
{
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<SF_FORMAT_INFO> all;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO fi{};
        fi.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi) == 0 && fi.extension)
            all.push_back(fi);
    }
    return all;
}

}  // namespace

std::string extensionAsWritten(const std::string& path)
{
    const size_t name = path.find_last_of('/') + 1;  // 0 without a slash
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= name)
        return "";
    return path.substr(dot + 1);
}

std::string typeOfFormat(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_RAW)
        return "raw";
    if (major == SF_FORMAT_MPEG)
        return "mp3";  // libsndfile's own name for it is m1a
    for (const SF_FORMAT_INFO& fi : majorFormats())
        if (fi.format == major)
            return lower(fi.extension);
    return "";
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

QuietStderr::QuietStderr()
{
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    saved_ = null < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ >= 0)
        dup2(null, STDERR_FILENO);
    if (null >= 0)
        close(null);
}

QuietStderr::~QuietStderr()
{
    if (saved_ >= 0) {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
}

bool SndFile::reset()
{
    bool ok = true;
    if (f_)
        ok = sf_close(f_) == 0;
    f_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    return ok;
}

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

}  // namespace

namespace {

// The folder unnamed temporary files are made in: $TMPDIR, or /tmp.
std::string temporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// An unnamed file in folder, gone with its descriptor; -1 with errno set
// when none can be made.
int unnamedTemporary(const std::string& folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/.morvek-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd;
}

// A temporary file that cannot be made or written: a want of room or rights
// in the temporary folder, which the message names, not a fault of the file
// it holds.
[[noreturn]] void temporaryFailed(const std::string& folder, const char* holding, int error)
{
    fail(Exit::output, "%s: %s cannot be kept in this temporary folder (%s); set TMPDIR to another folder",
         folder.c_str(), holding, std::strerror(error));
}

// What the temporary file of a render to standard output is said to hold.
const char* const kStdoutCopy = "the output for standard output";

// Copies what is left of one descriptor into another, adding the bytes
// written to *counted when given; which side failed, with errno set.
enum class Copied { all, readFailed, writeFailed };
Copied copyAll(int from, int to, std::atomic<long long>* counted = nullptr)
{
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Copied::readFailed;
        if (n == 0)
            return Copied::all;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = ENOSPC;
                return Copied::writeFailed;
            }
            done += w;
            if (counted)
                *counted += w;
        }
    }
}

// Standard input as a descriptor libsndfile reads every format from, and can
// tell a truncated file by: itself when it is a file read from its start,
// else (a pipe) an unnamed copy of all of it in the temporary folder.
int standardInput()
{
    if (isatty(STDIN_FILENO))
        fail(Exit::usage, "standard input: is a terminal, and audio does not come from one; pipe it in "
                          "(cat in.wav | morvek render - OUTPUT) or name the INPUT file");
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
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
    if (copied == Copied::writeFailed || lseek(fd, 0, SEEK_SET) != 0) {
        const int why = copied == Copied::writeFailed ? error : errno;
        close(fd);
        temporaryFailed(folder, "standard input", why);
    }
    return fd;
}

// Reads count bytes, fewer only at the end of the file or on an error.
sf_count_t readFully(int fd, void* ptr, sf_count_t count)
{
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, static_cast<char*>(ptr) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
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
    struct stat st;
    return fstat(ioFd(user), &st) == 0 ? st.st_size : -1;
}

sf_count_t endlessSeek(sf_count_t offset, int whence, void* user)
{
    if (whence == SEEK_END)
        return -1;
    return lseek(ioFd(user), offset, whence);
}

sf_count_t endlessRead(void* ptr, sf_count_t count, void* user)
{
    return readFully(ioFd(user), ptr, count);
}

sf_count_t endlessTell(void* user)
{
    return lseek(ioFd(user), 0, SEEK_CUR);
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
        if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            if (fd >= 0)
                close(fd);
            fail(Exit::input, "%s: cannot be read (%s)", shown.c_str(), std::strerror(error));
        }
        SF_INFO again{};
        SNDFILE* f;
        {
            QuietStderr quiet;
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

std::string shownName(const std::string& path, bool output)
{
    if (path.empty())
        return "\"\"";
    return path == "-" ? (output ? "standard output" : "standard input") : path;
}

InputFile openInput(const std::string& path, SF_INFO& info, bool raw)
{
    const std::string name = shownName(path, false);
    int fd = -1;  // standard input's, which libsndfile closes with the file (or when it cannot open it)
    if (path == "-") {
        fd = standardInput();
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            fail(Exit::input, "%s: %s", name.c_str(), errno == ENOENT ? "not found" : std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            fail(Exit::input, "%s: is a folder, not an audio file", name.c_str());
        if (access(path.c_str(), R_OK) != 0)
            fail(Exit::input, "%s: cannot be read (%s)", name.c_str(), std::strerror(errno));
    }
    if (!raw)
        info = SF_INFO{};
    SNDFILE* f;
    std::string why;
    {
        QuietStderr quiet;  // decoders' own notes are not the program's messages
        f = fd >= 0 ? sf_open_fd(fd, SFM_READ, &info, SF_TRUE) : sf_open(path.c_str(), SFM_READ, &info);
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
        return withTags(std::move(file), info, name, [fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    return withTags(std::move(file), info, name, [&path] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
}

void refuseShortInput(const std::string& shown, long long total, long long frames)
{
    if (total > 0 && frames < total)
        fail(Exit::input, "%s: truncated: the header says %lld frames, the file holds %lld", shown.c_str(), total,
             frames);
}

std::string outputType(const std::string& path, const std::string& type)
{
    return type.empty() ? extensionOf(path) : lower(type);
}

int formatForPath(const std::string& path)
{
    return formatForType(extensionOf(path), path);
}

namespace {

// The file types the program writes, under the names it takes for them:
// libsndfile's extensions and the usual names it lacks (the first of two
// types with one extension, as libsndfile lists them, is the one taken).
struct TypeName {
    std::string name;
    int format;
};

std::vector<TypeName> typeNames()
{
    std::vector<TypeName> names = {{"aif", SF_FORMAT_AIFF}, {"mp3", SF_FORMAT_MPEG}, {"ogg", SF_FORMAT_OGG},
                                   {"opus", SF_FORMAT_OGG}, {"raw", SF_FORMAT_RAW}};
    for (const SF_FORMAT_INFO& fi : majorFormats()) {
        const std::string ext = lower(fi.extension);
        if (std::none_of(names.begin(), names.end(), [&](const TypeName& t) { return t.name == ext; }))
            names.push_back({ext, fi.format});
    }
    std::sort(names.begin(), names.end(), [](const TypeName& a, const TypeName& b) { return a.name < b.name; });
    return names;
}

// An encoding in words, with the --encoding value that asks for it.
std::string encodingName(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit PCM";
    case SF_FORMAT_PCM_16:
        return "16-bit PCM (pcm16)";
    case SF_FORMAT_PCM_24:
        return "24-bit PCM (pcm24)";
    case SF_FORMAT_PCM_32:
        return "32-bit PCM";
    case SF_FORMAT_FLOAT:
        return "32-bit float (float)";
    case SF_FORMAT_DOUBLE:
        return "64-bit float";
    default: {
        SF_FORMAT_INFO fi{};
        fi.format = subtype;
        return sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name ? fi.name
                                                                                       : "another encoding";
    }
    }
}

// The sample rates an MP3 holds, and the constant bit rates the encoder
// offers at a rate, in kbps: MPEG-1's from 32 kHz, MPEG-2's from 16 kHz,
// MPEG-2.5's below.
constexpr int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

std::vector<int> mp3Bitrates(int rate)
{
    if (rate >= 32000)
        return {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    if (rate >= 16000)
        return {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    return {8, 16, 24, 32, 40, 48, 56, 64};
}

template <class List>
std::string joined(const List& items)
{
    std::string s;
    for (const auto& item : items)
        s += (s.empty() ? "" : ", ") + std::to_string(item);
    return s;
}

}  // namespace

int formatForType(const std::string& ext, const std::string& path, const std::string& advice)
{
    const std::vector<TypeName> names = typeNames();
    std::string known;
    for (const TypeName& t : names) {
        if (t.name == ext)
            return t.format;
        known += (known.empty() ? "" : ", ") + t.name;
    }
    fail(Exit::output, "%s: unknown output file type '%s'; the types that can be written are %s%s", path.c_str(),
         ext.empty() ? "(none)" : ("." + ext).c_str(), known.c_str(), advice.c_str());
}

int outputFormat(const std::string& path, const std::string& type, int inputFormat, int requestedSubtype,
                 int rate, int channels, const Mp3Rate& mp3)
{
    const int major = formatForType(type, path);
    SF_INFO probe{};
    probe.samplerate = rate;
    probe.channels = channels;
    auto valid = [&](int subtype) {
        probe.format = major | subtype;
        return sf_format_check(&probe) != 0;
    };
    const char* mp3Option = mp3.kbps ? "--bitrate" : "--quality";
    if (mp3.given && major != SF_FORMAT_MPEG)
        fail(Exit::usage, "%s: %s is for MP3 output only", path.c_str(), mp3Option);
    if (requestedSubtype && !valid(requestedSubtype)) {
        // What the type holds instead (libsndfile reads every MPEG layer
        // but writes Layer III only).
        std::vector<std::string> held;
        bool offered = false;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO fi{};
            fi.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &fi, sizeof fi) != 0 || !valid(fi.format) ||
                fi.format == SF_FORMAT_MPEG_LAYER_I || fi.format == SF_FORMAT_MPEG_LAYER_II)
                continue;
            const std::string name = encodingName(fi.format);
            if (std::find(held.begin(), held.end(), name) == held.end())
                held.push_back(name);
            offered = offered || name.find('(') != std::string::npos;
        }
        std::string list;
        for (const std::string& name : held)
            list += (list.empty() ? "" : ", ") + name;
        fail(Exit::usage, "%s: this file type cannot hold the requested encoding, %s; it holds %s%s", path.c_str(),
             encodingName(requestedSubtype).c_str(), list.empty() ? "none at this rate" : list.c_str(),
             offered || list.empty() ? "" : " (leave out --encoding)");
    }
    if (major == SF_FORMAT_MPEG) {
        if (std::find(std::begin(kMp3Rates), std::end(kMp3Rates), rate) == std::end(kMp3Rates))
            fail(Exit::output, "%s: an MP3 cannot hold %d Hz; it holds %s Hz", path.c_str(), rate,
                 joined(kMp3Rates).c_str());
        const std::vector<int> kbps = mp3Bitrates(rate);
        if (mp3.kbps && std::find(kbps.begin(), kbps.end(), mp3.kbps) == kbps.end())
            fail(Exit::usage, "%s: --bitrate %d: an MP3 at %d Hz is %s kbps", path.c_str(), mp3.kbps, rate,
                 joined(kbps).c_str());
    }
    if (requestedSubtype)
        return major | requestedSubtype;
    // The input's own encoding where the type holds it, else the nearest
    // that does: an 8-bit one in the other signedness, then the wider ones
    // that hold its every value; a decoded MP3 is nearest to 16-bit PCM.
    // Then the compressed ones that are a type's only encoding.
    const int own = inputFormat & SF_FORMAT_SUBMASK;
    std::vector<int> nearest;
    if (type == "opus")
        nearest.push_back(SF_FORMAT_OPUS);
    switch (own) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        nearest.insert(nearest.end(), {own, own == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8,
                                       SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT});
        break;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        nearest.insert(nearest.end(), {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT});
        break;
    default:
        nearest.insert(nearest.end(), {own, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16});
        break;
    }
    nearest.insert(nearest.end(), {SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III});
    for (int subtype : nearest)
        if (subtype && valid(subtype))
            return major | subtype;
    fail(Exit::output, "%s: this file type cannot hold %d channels at %d Hz", path.c_str(), channels,
         rate);
}

void refuseSameFile(const std::string& input, const std::string& output)
{
    struct stat a, b;
    if (stat(input.c_str(), &a) == 0 && stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        fail(Exit::usage, "%s: is the input file itself; the output must be another file",
             output.c_str());
}

void refuseFolder(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: is a folder", path.c_str());
}

namespace {

// The hidden names of staged files on file systems without unnamed files,
// for removeStagedNames(); fixed storage, read in signal handlers.
constexpr int kMostNamed = 16;
char namedStaged[kMostNamed][4096];
volatile sig_atomic_t namedInUse[kMostNamed];

int rememberName(const std::string& name)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (!namedInUse[i] && name.size() < sizeof namedStaged[i]) {
            std::memcpy(namedStaged[i], name.c_str(), name.size() + 1);
            namedInUse[i] = 1;
            return i;
        }
    return -1;
}

void forgetName(const std::string& name)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedInUse[i] && name == namedStaged[i])
            namedInUse[i] = 0;
}

// The signals that end the program, held back while a file is being named.
sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}

// A fresh hidden name in folder.
std::string hiddenName(const std::string& folder)
{
    static unsigned counter = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/.morvek-%d-%u-%lx", static_cast<int>(getpid()), ++counter,
                  static_cast<unsigned long>(random()));
    return folder + buf;
}

// What this process has delivered, unless counted elsewhere.
Delivered ownDelivered;
Delivered* deliveredTo = &ownDelivered;

}  // namespace

Delivered& delivered()
{
    return *deliveredTo;
}

void countDeliveredIn(Delivered* d)
{
    deliveredTo = d ? d : &ownDelivered;
}

void removeStagedNames()
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedInUse[i])
            unlink(namedStaged[i]);
}

StagedFile::StagedFile(const std::string& target, mode_t newMode) : shown_(target), target_(target)
{
    // Through a symbolic link to what it names, also when that is missing.
    struct stat st;
    for (int hops = 0; hops < 40 && lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        std::vector<char> link(4096);
        const ssize_t n = readlink(target_.c_str(), link.data(), link.size() - 1);
        if (n <= 0)
            break;
        const std::string to(link.data(), static_cast<size_t>(n));
        target_ = to[0] == '/' ? to : folderOf(target_) + "/" + to;
    }
    folder_ = folderOf(target_);
    if (stat(folder_.c_str(), &st) != 0)
        fail(Exit::output, "%s: the folder %s does not exist", shown_.c_str(), folder_.c_str());
    if (!S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: %s is not a folder", shown_.c_str(), folder_.c_str());
    refuseFolder(target_);

    if (stat(target_.c_str(), &st) == 0) {
        mode_ = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = newMode & ~mask;
    }
    // An unnamed file is named through /proc/self/fd, so it needs /proc (a
    // bare chroot may lack it).
    if (access("/proc/self/fd", X_OK) == 0)
        fd_ = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // No unnamed files here: a hidden name, removed on failure.
        const std::string name = hiddenName(folder_);
        fd_ = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temp_ = name;
            rememberName(temp_);
        }
    }
    if (fd_ < 0)
        fail(Exit::output, "%s: cannot write in the folder %s (%s)", shown_.c_str(), folder_.c_str(),
             std::strerror(errno));
}

StagedFile::~StagedFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        forgetName(temp_);
    }
}

void StagedFile::publish()
{
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0)
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(errno));
    refuseFolder(target_);
    // Naming and replacing are not interrupted half-way: no name is left.
    const sigset_t ending = endingSignals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &ending, &saved);
    int error = 0;
    if (temp_.empty()) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        std::string name;
        error = EEXIST;
        for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
            name = hiddenName(folder_);
            error = linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (error == 0 && rename(name.c_str(), target_.c_str()) != 0) {
            error = errno;
            unlink(name.c_str());
        }
    } else if (rename(temp_.c_str(), target_.c_str()) != 0) {
        error = errno;
    } else {
        forgetName(temp_);
        temp_.clear();
    }
    if (error == 0)
        ++delivered().files;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (error)
        fail(Exit::output, "%s: cannot be replaced (%s)", shown_.c_str(), std::strerror(error));
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(errno));
}

namespace {

// libsndfile's reads and writes on the staged file, through which every
// write error is seen, also those of the encoder's last frames at close.
using Io = AtomicOutput::Io;

sf_count_t ioLength(void* user)
{
    struct stat st;
    return fstat(static_cast<Io*>(user)->fd, &st) == 0 ? st.st_size : -1;
}

sf_count_t ioSeek(sf_count_t offset, int whence, void* user)
{
    return lseek(static_cast<Io*>(user)->fd, offset, whence);
}

sf_count_t ioRead(void* ptr, sf_count_t count, void* user)
{
    return readFully(static_cast<Io*>(user)->fd, ptr, count);
}

sf_count_t ioWrite(const void* ptr, sf_count_t count, void* user)
{
    Io* io = static_cast<Io*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(io->fd, static_cast<const char*>(ptr) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!io->error)
                io->error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t ioTell(void* user)
{
    return lseek(static_cast<Io*>(user)->fd, 0, SEEK_CUR);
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

Tags readTags(SNDFILE* f)
{
    Tags t;
    for (int k = SF_STR_FIRST; k <= SF_STR_LAST; ++k) {
        const char* s = sf_get_string(f, k);
        t.text.push_back(s ? s : "");
    }
    return t;
}

namespace {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool isUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

// Text that is plainly Latin-1, in UTF-8: every byte a printable character
// of ISO 8859-1 (or a tab or line break); nothing when one is a control.
std::optional<std::string> latin1ToUtf8(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c < 0xA0))
            return std::nullopt;
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A tag's name in messages.
const char* tagName(int k)
{
    switch (k) {
    case SF_STR_TITLE: return "title";
    case SF_STR_COPYRIGHT: return "copyright";
    case SF_STR_SOFTWARE: return "software";
    case SF_STR_ARTIST: return "artist";
    case SF_STR_COMMENT: return "comment";
    case SF_STR_DATE: return "date";
    case SF_STR_ALBUM: return "album";
    case SF_STR_LICENSE: return "license";
    case SF_STR_TRACKNUMBER: return "track number";
    case SF_STR_GENRE: return "genre";
    default: return "tag";
    }
}

}  // namespace

Tags tagsFor(int format, const Tags& tags, std::string& changes)
{
    changes.clear();
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG && major != SF_FORMAT_CAF)
        return tags;
    Tags fit = tags;
    std::string converted, dropped;
    for (size_t k = 0; k < fit.text.size(); ++k) {
        std::string& text = fit.text[k];
        if (text.empty() || isUtf8(text))
            continue;
        const std::optional<std::string> latin1 = latin1ToUtf8(text);
        std::string& list = latin1 ? converted : dropped;
        list += (list.empty() ? "" : ", ") + std::string(tagName(SF_STR_FIRST + static_cast<int>(k)));
        text = latin1.value_or("");
    }
    if (!converted.empty())
        changes = "tags: " + converted + " read as Latin-1, written as UTF-8";
    if (!dropped.empty())
        changes += (changes.empty() ? "tags: " : "; ") + dropped + " left out (neither UTF-8 nor Latin-1 text)";
    return changes.empty() ? tags : fit;
}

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
    if (frames <= 0)
        return;
    sf_count_t written;
    if (bits_) {
        // k / 2^(bits-1) is step k: scaled, rounded to nearest (ties to
        // even), clipped, and placed in the top bits of a 32-bit integer,
        // which libsndfile narrows without rounding again.
        const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
        ints_.resize(n);
        const double scale = std::ldexp(1.0, bits_ - 1);
        const double top = scale - 1.0;
        const int64_t step = int64_t{1} << (32 - bits_);
        // Adding and taking away 1.5 * 2^52 rounds a double of magnitude
        // below 2^51 to an integer, ties to even, in plain arithmetic.
        const double round = 0x1.8p52;
        if (dither_ == Dither::tpdf) {
            for (size_t i = 0; i < n; ++i) {
                // Two uniform values in [0, 1) from a xorshift generator:
                // their difference is triangular over (-1, 1) LSB.
                double u[2];
                for (double& x : u) {
                    seed_ ^= seed_ << 13;
                    seed_ ^= seed_ >> 7;
                    seed_ ^= seed_ << 17;
                    x = static_cast<double>(seed_ >> 11) * 0x1.0p-53;
                }
                double k = (static_cast<double>(interleaved[i]) * scale + (u[0] - u[1]) + round) - round;
                k = k > top ? top : (k < -scale ? -scale : k);
                ints_[i] = static_cast<int>(static_cast<int64_t>(k) * step);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                double k = (static_cast<double>(interleaved[i]) * scale + round) - round;
                k = k > top ? top : (k < -scale ? -scale : k);
                ints_[i] = static_cast<int>(static_cast<int64_t>(k) * step);
            }
        }
        written = sf_writef_int(file_.get(), ints_.data(), frames);
    } else {
        written = sf_writef_float(file_.get(), interleaved, frames);
    }
    if (io_.error && !staged_)
        temporaryFailed(temporaryFolder_, kStdoutCopy, io_.error);
    if (written != frames || io_.error)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(),
             io_.error ? std::strerror(io_.error) : sf_strerror(file_.get()));
    // Start writing what has been written to disk now, without waiting for
    // it, so that the flush before the file is named has little left to do.
    struct stat st;
    if (staged_ && fstat(io_.fd, &st) == 0 && st.st_size > io_.flushed) {
        sync_file_range(io_.fd, io_.flushed, st.st_size - io_.flushed, SYNC_FILE_RANGE_WRITE);
        io_.flushed = st.st_size;
    }
}

void AtomicOutput::commit()
{
    if (!staged_) {
        const bool closed = file_.reset();
        if (io_.error)
            temporaryFailed(temporaryFolder_, kStdoutCopy, io_.error);
        if (!closed)
            fail(Exit::output, "%s: write failed while closing", path_.c_str());
        if (lseek(io_.fd, 0, SEEK_SET) != 0)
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
