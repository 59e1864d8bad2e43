#include "handlers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "child_process.h"
#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "loader.h"
#include "messages.h"
#include "platform.h"
#include "staged_names.h"

namespace morvek::host {

namespace {

// What the program is doing, for the messages of the signal and exit
// handlers; set before each command, in fixed storage that a signal handler
// may read. finished is set once the program is done.
char doing[1024] = "starting";
char modulePath[1024] = "the module";
bool finished = false;
bool scanning = false;  // in the child that scans a module, whose parent reports a crash

// A batch's parent: whether an ending signal is diverted, and the first one.
volatile sig_atomic_t divert = 0, divertTo = -1;
volatile sig_atomic_t diverted = 0;

void setText(char (&to)[1024], const std::string& text)
{
    const std::string shown = escaped(text);
    const size_t n = std::min(shown.size(), sizeof to - 1);
    std::memcpy(to, shown.data(), n);
    to[n] = '\0';
}

void sayNumber(long long n)
{
    char digits[24];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && at > 0);
    say(digits + at);
}

// The end of the line of a command cut short: what it had delivered (files
// published, or part of standard output), or that nothing was written.
void sayDelivered()
{
    const Delivered& d = delivered();
    const long long bytes = d.bytesToStdout, files = d.files;
    say("; ");
    if (bytes > 0) {
        sayNumber(bytes);
        say(" bytes had reached standard output\n");
    } else if (files > 0) {
        sayNumber(files);
        say(files == 1 ? " file had been written\n" : " files had been written\n");
    } else {
        say("nothing was written\n");
    }
}

// A signal that ends the program: no staged file is left, one line says
// what was interrupted, and the exit status is the shell's for the signal.
// A batch's parent only marks the batch interrupted and wakes it; the
// batch ends its renders itself, outside the handler.
void onEndingSignal(int sig)
{
    if (divert) {
        const int saved = errno;  // the interrupted code's, which it reads next
        if (!diverted)
            diverted = sig;
        if (divertTo >= 0) {
            const char wake = 1;
            const long long ignored = writeSome(divertTo, &wake, 1);
            (void)ignored;
        }
        wakeChildWaiters();
        errno = saved;
        return;
    }
    removeStagedNames();
    say("morvek: error: interrupted by ");
    say(signalName(sig));
    say(" while ");
    say(doing);
    sayDelivered();
    endProcessNow(128 + sig);
}

// A crash (of the module, as a rule): no staged file is left, and the
// crash then takes its course.
void onCrash()
{
    removeStagedNames();
    if (!scanning) {
        say("morvek: error: crashed while ");
        say(doing);
        sayDelivered();
    }
}

// exit() called before the program is done can only be the module's: it is
// a failure, not the success its status might claim.
void onExit()
{
    if (finished)
        return;
    removeStagedNames();
    say("morvek: error: ");
    say(modulePath);
    say(": the module ended the program while ");
    say(doing);
    say("\n");
    endProcessNow(static_cast<int>(Exit::module));
}

}  // namespace

void installHandlers()
{
    installPlatformHandlers(onEndingSignal, onCrash);
    morvek::host::setExitGuard(onExit);
}

void setDoing(const std::string& text)
{
    setText(doing, text);
}

void setModulePath(const std::string& path)
{
    setText(modulePath, path);
}

void markFinished()
{
    finished = true;
}

void markScanning()
{
    scanning = true;
}

void divertEndingSignals(bool on, int wakeFd)
{
    divertTo = on ? wakeFd : -1;
    divert = on;
}

int divertedSignal()
{
    return diverted;
}

}  // namespace morvek::host
