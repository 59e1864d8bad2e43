/*
 * Reads a file's text tags through libsndfile and adapts them to the format they will be written
 * in. For FLAC, Ogg and CAF, tagsFor() tests each tag as UTF-8 first and tries Latin-1 only when
 * that fails, because valid multi-byte UTF-8 could often pass for Latin-1 too. It works on a copy
 * and collects the names of altered tags for the message.
 */
#include "tags.h"

#include <optional>

namespace morvek::host {

Tags readTags(SNDFILE* f)
{
    Tags t;
    for (int k = SF_STR_FIRST; k <= SF_STR_LAST; ++k) {
        const char* s = sf_get_string(f, k);
        // An absent tag still takes a place, which keeps index k matched to SF_STR_FIRST + k.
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
            // The narrowed second byte rules out overlong forms after E0 and surrogates after ED;
            // below, F0 and F4 likewise bar overlong forms and values above U+10FFFF.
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
        // The length is tested first, so a sequence cut off at the end is refused before its
        // missing bytes are read.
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
            // Splits the byte into its top two and low six bits: E9 becomes C3 A9.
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
    // Drops the sample encoding and byte order, leaving the container type.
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
        // Picks the list this tag's name joins, by whether the conversion succeeded.
        std::string& list = latin1 ? converted : dropped;
        list += (list.empty() ? "" : ", ") + std::string(tagName(SF_STR_FIRST + static_cast<int>(k)));
        text = latin1.value_or("");
    }
    if (!converted.empty())
        changes = "tags: " + converted + " read as Latin-1, written as UTF-8";
    // Follows the first message after a semicolon, or opens with "tags: " when nothing was
    // converted.
    if (!dropped.empty())
        changes += (changes.empty() ? "tags: " : "; ") + dropped + " left out (neither UTF-8 nor Latin-1 text)";
    return changes.empty() ? tags : fit;
}

}  // namespace morvek::host
