// How the program fails: one line naming the file and the reason, and an exit
// code for each class of failure.
#pragma once

#include <stdexcept>
#include <string>

namespace morvek::host {

enum class Exit : int {
    usage = 2,       // the command line is wrong
    module = 3,      // the effect module cannot be loaded or is not usable
    input = 4,       // the input file cannot be read, or does not fit the module
    output = 5,      // the output file cannot be written
    processing = 6,  // the effect failed while processing
    server = 7,      // the audio server: none runs, it refused the client or a port, or it went away
};

// Every exit status and what it means, as --help lists them; the manual
// page and the README say the same (a test holds the three together).
struct ExitStatus {
    int code;
    const char* meaning;
};
inline constexpr ExitStatus kExitStatuses[] = {
    {0, "success"},
    {static_cast<int>(Exit::usage), "usage: the command line is wrong"},
    {static_cast<int>(Exit::module),
     "module: the effect module cannot be loaded, is not a usable VST 2.x effect, or ended the program"},
    {static_cast<int>(Exit::input),
     "input: the input file cannot be read, is truncated or holds a non-finite sample, or its channels do not "
     "fit the effect"},
    {static_cast<int>(Exit::output), "output: the output file cannot be written"},
    {static_cast<int>(Exit::processing), "processing: the effect failed while processing"},
    {static_cast<int>(Exit::server),
     "server: (live) no JACK server is running, it refused the client, its name or a connection, a port named "
     "does not exist, or the server went away"},
};

class Failure : public std::runtime_error {
public:
    Failure(Exit code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Exit code() const { return code_; }

private:
    Exit code_;
};

// text with control characters shown as escapes (\n, \t, \x1b, ...), so
// that a message naming a file stays one line.
std::string escaped(const std::string& text);

// Throws a Failure with a printf-formatted message.
// The formats of the program's messages are C99's (printf as on Linux; on
// Windows MinGW's own, not msvcrt.dll's, which lacks %zu).
#ifdef __MINGW32__
#define MORVEK_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define MORVEK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

[[noreturn]] void fail(Exit code, const char* format, ...) MORVEK_PRINTF_FORMAT(2, 3);

}  // namespace morvek::host
