// The ending signals and crashes on POSIX: signal handlers, and the ending
// signals blocked while held.
#include <pthread.h>

#include <csignal>

#include "ending_signals.h"

namespace morvek::host {

namespace {

// Signals that end the program: what was staged is removed, one line says
// what was interrupted, and the exit status is the shell's for the signal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// Crashes (of a module, as a rule): what was staged is removed, and the
// signal then takes its course.
[[maybe_unused]] constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void (*crashedHook)() = nullptr;

[[maybe_unused]] void onCrashSignal(int sig)
{
    crashedHook();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The mask before the outermost hold, and the depth of holds, per thread.
thread_local sigset_t savedMask;
thread_local int holds = 0;

}  // namespace

const int kEndSignal = SIGTERM;

void installPlatformHandlers(void (*ending)(int), void (*crashed)())
{
    struct sigaction action {};
    action.sa_handler = ending;
    sigemptyset(&action.sa_mask);
    for (int sig : kEndingSignals)
        sigaction(sig, &action, nullptr);
    crashedHook = crashed;
    // Under a sanitizer, which reports crashes itself, none is installed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct sigaction crash {};
    crash.sa_handler = onCrashSignal;
    sigemptyset(&crash.sa_mask);
    for (int sig : kCrashSignals)
        sigaction(sig, &crash, nullptr);
#endif
}

EndingSignalsHeld::EndingSignalsHeld()
{
    if (holds++ > 0)
        return;
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals)
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &savedMask);
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    if (--holds == 0)
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGQUIT: return "SIGQUIT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    default: return "a signal";
    }
}

}  // namespace morvek::host
