/*
 * Both helpers stand alone: one turns a failed write to standard output into a Failure, the other
 * formats a time.
 */
#include "console.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace morvek::host {

void flushStdout()
{
    // ferror also catches a write that failed before this flush, when nothing may be left to
    // flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(Exit::output, "standard output: cannot be written (%s)", std::strerror(errno));
}

std::string clock(double seconds)
{
    // Splitting whole tenths lets a carry reach the minutes: 75.25 s gives 753 tenths, shown as
    // 1:15.3.
    const long long tenths = std::llround(seconds * 10);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", tenths / 600, tenths % 600 / 10, tenths % 10);
    return buf;
}

}  // namespace morvek::host
