/*
 * Loops over single reads and writes until the whole amount is done, since one call may move less
 * than asked or be interrupted by a signal.
 */
#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "platform.h"

namespace morvek::host {

void temporaryFailed(const std::string& folder, const char* holding, int error)
{
    fail(Exit::output, "%s: %s cannot be kept in this temporary folder (%s); set TMPDIR to another folder",
         folder.c_str(), holding, std::strerror(error));
}

Copied copyAll(int from, int to, std::atomic<long long>* counted)
{
    char buf[1 << 16];
    for (;;) {
        const long long n = readSome(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Copied::readFailed;
        if (n == 0)
            return Copied::all;
        // A short write is continued from where it stopped: 65536 bytes of which 40000 went out
        // leave 25536 for the next turn.
        for (long long done = 0; done < n;) {
            const long long w = writeSome(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // A write of nothing sets no errno, so one is supplied for the caller's message.
                if (w == 0)
                    errno = ENOSPC;
                return Copied::writeFailed;
            }
            done += w;
            // Counted after each write, not at the end, so the count is right even when the copy
            // is broken off.
            if (counted)
                *counted += w;
        }
    }
}

sf_count_t readFully(int fd, void* ptr, sf_count_t count)
{
    sf_count_t done = 0;
    while (done < count) {
        const long long n = readSome(fd, static_cast<char*>(ptr) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the file and an error both end the loop; the caller sees only a count lower
        // than it asked for.
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

}  // namespace morvek::host
