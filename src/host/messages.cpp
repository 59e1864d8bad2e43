#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform.h"

namespace morvek::host {

namespace {

// The descriptor the messages go to: 2, or the copy of the real standard
// error kept while it is silenced. Read by signal handlers, so lock-free.
std::atomic<int> messages{STDERR_FILENO};
static_assert(std::atomic<int>::is_always_lock_free);

int depth = 0;   // of the silencings (one thread makes them all)
int kept = -1;   // the real standard error while silenced

void writeAll(const char* text, size_t n)
{
    const int saved = errno;
    while (n > 0) {
        const long long w = writeSome(messageFd(), text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        text += w;
        n -= static_cast<size_t>(w);
    }
    errno = saved;
}

}  // namespace

int messageFd()
{
    return messages.load(std::memory_order_relaxed);
}

void say(const char* text)
{
    writeAll(text, std::strlen(text));
}

void tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        std::fflush(stderr);  // what the program wrote through stdio comes first
        writeAll(text.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

DecoderNotesSilenced::DecoderNotesSilenced()
{
    if (depth++ > 0)
        return;
    std::fflush(stderr);
    const int null = openFile(nullDevice(), O_WRONLY);
    if (null < 0)
        return;  // not silenced: the notes may show, nothing is lost
    kept = duplicate(STDERR_FILENO);
    if (kept >= 0) {
        messages = kept;
        if (dup2(null, STDERR_FILENO) < 0) {
            messages = STDERR_FILENO;
            close(kept);
            kept = -1;
        }
    }
    close(null);
}

DecoderNotesSilenced::~DecoderNotesSilenced()
{
    if (--depth > 0 || kept < 0)
        return;
    std::fflush(stderr);
    int restored;
    while ((restored = dup2(kept, STDERR_FILENO)) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
    if (restored < 0)
        return;  // standard error stays silenced; the messages still reach the real one
    messages = STDERR_FILENO;
    close(kept);
    kept = -1;
}

}  // namespace morvek::host
