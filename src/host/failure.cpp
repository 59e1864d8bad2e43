/*
 * Formats failure messages and throws them, and makes text fit to show on one line.
 */
#include "failure.h"

#include <cstdarg>
#include <cstdio>

namespace morvek::host {

void fail(Exit code, const char* format, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 1023 bytes; the exception keeps its own copy of the text.
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    throw Failure(code, buf);
}

std::string escaped(const std::string& text)
{
    std::string s;
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes would be negative and pass the test for control
        // characters; unsigned, they are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n')
            s += "\\n";
        else if (c == '\t')
            s += "\\t";
        else if (c == '\r')
            s += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else
            s += ch;
    }
    return s;
}

}  // namespace morvek::host
