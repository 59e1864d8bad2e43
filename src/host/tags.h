// A file's text tags, and how they are made fit for the file type they are
// written into.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace morvek::host {

// A file's text tags (title, artist, album, comment, date, track number,
// software, ...), as libsndfile reads and writes them: index k holds the
// string of SF_STR_FIRST + k, empty when absent.
struct Tags {
    std::vector<std::string> text;
};
Tags readTags(SNDFILE* f);

// The tags as a file of `format` can take them: FLAC, Ogg and CAF hold
// UTF-8 text only, so there a tag that is not UTF-8 but plainly Latin-1 is
// converted, and one that is neither is left out; other types take the
// tags as they are. changes says what was done, "" when nothing was.
Tags tagsFor(int format, const Tags& tags, std::string& changes);

}  // namespace morvek::host
