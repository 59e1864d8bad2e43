// Opening an audio file for reading, standard input included, with the
// checks that tell a damaged or truncated file from a whole one.
#pragma once

#include <sndfile.h>

#include <string>

#include "sample_passes.h"
#include "sndfile_handle.h"
#include "tags.h"

namespace morvek::host {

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

// The input read a chunk at a time into channel runs, each sample checked:
// a read that fails and a sample that is not finite are the input's
// failures. An integer encoding is read in its own width (16 or 32 bits),
// which libsndfile copies instead of converting, and made floats in the one
// pass that also deinterleaves it and measures its peak. An MP3's decoder
// prints notes while it reads: the render silences them
// (DecoderNotesSilenced) before the reading starts.
class InputReader {
public:
    InputReader(SNDFILE* f, const SF_INFO& info, const std::string& name);

    // Up to `frames` frames, channel c's from runs + c * stride; 0 at the
    // end.
    size_t read(float* runs, size_t stride, size_t frames);

    long long frames() const { return at_; }
    double peak() const { return peak_; }
    bool mpeg() const { return mpeg_; }

private:
    enum class Width { floats, int16, int32 };
    SNDFILE* f_;
    size_t channels_;
    std::string name_;
    bool mpeg_;
    Width width_;
    long long at_ = 0;
    double peak_ = 0;
    // The frames as libsndfile gives them, in the width read.
    SampleBuffer<float> floats_;
    SampleBuffer<int16_t> int16_;
    SampleBuffer<int32_t> int32_;
};

// Where frames were promised (total > 0) and fewer read, throws
// Failure(Exit::input): the input was cut short, and a shorter render would
// pass for a whole one.
void refuseShortInput(const std::string& shown, long long total, long long frames);

}  // namespace morvek::host
