// The signals that end the program and those that are crashes, one list
// each: the handlers are installed for them, and the ending ones are held
// back while a file is named or a batch's child is set up.
#pragma once

#include <csignal>

namespace morvek::host {

// Signals that end the program: what was staged is removed, one line says
// what was interrupted, and the exit status is the shell's for the signal.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// Crashes (of a module, as a rule): what was staged is removed, and the
// signal then takes its course.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// kEndingSignals as a set.
sigset_t endingSignals();

// The ending signals held back in this thread while it lives (delivered,
// if one came, once it is gone); nests.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// A signal's name ("SIGINT"), for the messages; safe in a signal handler.
const char* signalName(int sig);

}  // namespace morvek::host
