#include "audiofile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return lower(path.substr(dot + 1));
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SndFile openInput(const std::string& path, SF_INFO& info)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        fail(Exit::input, "%s: %s", path.c_str(),
             errno == ENOENT ? "not found" : std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        fail(Exit::input, "%s: is a folder, not an audio file", path.c_str());
    if (access(path.c_str(), R_OK) != 0)
        fail(Exit::input, "%s: cannot be read (%s)", path.c_str(), std::strerror(errno));
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        fail(Exit::input, "%s: not an audio file or an unsupported format (%s)", path.c_str(),
             sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(f);
        fail(Exit::input, "%s: not an audio file or an unsupported format (%d channels at %d Hz)",
             path.c_str(), info.channels, info.samplerate);
    }
    return SndFile(f);
}

int formatForPath(const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == "aif")
        return SF_FORMAT_AIFF;
    if (ext == "ogg" || ext == "opus")
        return SF_FORMAT_OGG;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count && !ext.empty(); ++i) {
        SF_FORMAT_INFO fi{};
        fi.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi) != 0)
            continue;
        if (fi.extension && ext == lower(fi.extension) && fi.format != SF_FORMAT_RAW)
            return fi.format;
    }
    fail(Exit::output, "%s: unknown output file type '%s' (use .wav, .aiff, .flac, .ogg, ...)",
         path.c_str(), ext.empty() ? "(none)" : ("." + ext).c_str());
}

int outputFormat(const std::string& path, int inputFormat, int requestedSubtype, int rate,
                 int channels)
{
    const int major = formatForPath(path);
    SF_INFO probe{};
    probe.samplerate = rate;
    probe.channels = channels;
    auto valid = [&](int subtype) {
        probe.format = major | subtype;
        return sf_format_check(&probe) != 0;
    };
    if (requestedSubtype) {
        if (!valid(requestedSubtype))
            fail(Exit::usage, "%s: this file type cannot hold the requested encoding", path.c_str());
        return major | requestedSubtype;
    }
    const bool opus = extensionOf(path) == "opus";
    const int candidates[] = {opus ? SF_FORMAT_OPUS : inputFormat & SF_FORMAT_SUBMASK,
                              SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                              SF_FORMAT_VORBIS};
    for (int subtype : candidates)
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

AtomicOutput::AtomicOutput(const std::string& path, SF_INFO info) : path_(path)
{
    const std::string folder = folderOf(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        fail(Exit::output, "%s: the folder %s does not exist", path.c_str(), folder.c_str());
    if (!S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: %s is not a folder", path.c_str(), folder.c_str());
    refuseFolder(path);

    std::string pattern = folder + "/.morvek-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        fail(Exit::output, "%s: cannot write in the folder %s (%s)", path.c_str(), folder.c_str(),
             std::strerror(errno));
    temp_ = name.data();
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // libsndfile takes the descriptor over and closes it with the file.
    file_ = SndFile(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE));
    if (!file_.get()) {
        unlink(temp_.c_str());
        fail(Exit::output, "%s: cannot be written (%s)", path.c_str(), sf_strerror(nullptr));
    }
    // Integer encodings clip instead of wrapping round.
    sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AtomicOutput::~AtomicOutput()
{
    if (!committed_) {
        file_.reset();
        unlink(temp_.c_str());
    }
}

void AtomicOutput::write(const float* interleaved, sf_count_t frames)
{
    if (frames > 0 && sf_writef_float(file_.get(), interleaved, frames) != frames)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(), sf_strerror(file_.get()));
}

void AtomicOutput::commit()
{
    sf_write_sync(file_.get());
    const int err = sf_error(file_.get());
    if (err != SF_ERR_NO_ERROR)
        fail(Exit::output, "%s: write failed (%s)", path_.c_str(), sf_error_number(err));
    if (!file_.reset())
        fail(Exit::output, "%s: write failed while closing", path_.c_str());
    if (rename(temp_.c_str(), path_.c_str()) != 0)
        fail(Exit::output, "%s: cannot be replaced (%s)", path_.c_str(), std::strerror(errno));
    committed_ = true;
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
