// The file types the program writes and the encodings it takes: a type's
// name (a --format value or an extension) to libsndfile's container, the
// encoding a render writes in it, and MP3's rates.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace morvek::host {

// The encodings the command line names (--encoding, --raw-format), with
// libsndfile's subtype for each.
struct EncodingName {
    const char* name;
    int subtype;
};
inline constexpr EncodingName kEncodings[] = {
    {"pcm16", SF_FORMAT_PCM_16},
    {"pcm24", SF_FORMAT_PCM_24},
    {"float", SF_FORMAT_FLOAT},
};

// The subtype an encoding's name stands for; 0 for a name not in the list.
int subtypeNamed(const std::string& name);

// The encodings' names, in the list's order.
std::vector<std::string> encodingNames();

// The file type (a --format value) that writes a file in the container of
// a libsndfile format: its major format's extension.
std::string typeOfFormat(int format);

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

// The constant bit rates the MP3 encoder offers at a sample rate, in kbps,
// lowest first.
std::vector<int> mp3Bitrates(int rate);

// The full libsndfile format for writing `path` as a file of `type`: its
// container with the requested encoding (a subtype), or, without one, the
// input's own encoding or the nearest one the container can hold. Throws
// Failure(Exit::usage) for an encoding or an MP3 rate the type cannot
// take, naming those it can, and Failure(Exit::output) for a rate or a
// channel count it cannot hold.
int outputFormat(const std::string& path, const std::string& type, int inputFormat, int requestedSubtype,
                 int rate, int channels, const Mp3Rate& mp3 = {});

}  // namespace morvek::host
