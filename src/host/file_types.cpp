#include "file_types.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "failure.h"
#include "file_names.h"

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

// The sample rates an MP3 holds: MPEG-1's from 32 kHz, MPEG-2's from
// 16 kHz, MPEG-2.5's below.
constexpr int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

}  // namespace

// (Each MPEG version's bit rates, as the sample rates above.)
std::vector<int> mp3Bitrates(int rate)
{
    if (rate >= 32000)
        return {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    if (rate >= 16000)
        return {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    return {8, 16, 24, 32, 40, 48, 56, 64};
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
        if (fi.format == SF_FORMAT_SD2)
            continue;  // (see formatForType)
        if (std::none_of(names.begin(), names.end(), [&](const TypeName& t) { return t.name == ext; }))
            names.push_back({ext, fi.format});
    }
    std::sort(names.begin(), names.end(), [](const TypeName& a, const TypeName& b) { return a.name < b.name; });
    return names;
}

// An encoding in words.
std::string encodingWords(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit PCM";
    case SF_FORMAT_PCM_16:
        return "16-bit PCM";
    case SF_FORMAT_PCM_24:
        return "24-bit PCM";
    case SF_FORMAT_PCM_32:
        return "32-bit PCM";
    case SF_FORMAT_FLOAT:
        return "32-bit float";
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

// An encoding in words, with the --encoding value that asks for it
// ("16-bit PCM (pcm16)").
std::string encodingName(int subtype)
{
    for (const EncodingName& e : kEncodings)
        if (e.subtype == subtype)
            return encodingWords(subtype) + " (" + e.name + ")";
    return encodingWords(subtype);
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

int subtypeNamed(const std::string& name)
{
    for (const EncodingName& e : kEncodings)
        if (name == e.name)
            return e.subtype;
    return 0;
}

std::vector<std::string> encodingNames()
{
    std::vector<std::string> names;
    for (const EncodingName& e : kEncodings)
        names.push_back(e.name);
    return names;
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

std::string outputType(const std::string& path, const std::string& type)
{
    return type.empty() ? extensionOf(path) : lower(type);
}

int formatForPath(const std::string& path)
{
    return formatForType(extensionOf(path), path);
}

int formatForType(const std::string& ext, const std::string& path, const std::string& advice)
{
    const std::vector<TypeName> names = typeNames();
    std::string known;
    for (const TypeName& t : names) {
        if (t.name == ext)
            return t.format;
        known += (known.empty() ? "" : ", ") + t.name;
    }
    // libsndfile writes an SD2 file's header into a resource fork, a file
    // of its own beside it that it names itself: a staged write would leave
    // that file behind in the working folder and publish the samples alone,
    // which nothing can read.
    if (ext == "sd2")
        fail(Exit::output, "%s: .sd2 files cannot be written (their header is a file of its own beside them); "
             "the types that can be written are %s%s", path.c_str(), known.c_str(), advice.c_str());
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

}  // namespace morvek::host
