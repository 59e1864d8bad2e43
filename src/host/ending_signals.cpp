/*
 * Holds the ending signals back through the calling thread's signal mask, and names signals for
 * messages.
 */
#include "ending_signals.h"

#include <pthread.h>

namespace morvek::host {

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals)
        sigaddset(&set, sig);
    return set;
}

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t ending = endingSignals();
    // Only this thread's mask changes, so the object must be destroyed in the thread that made it.
    pthread_sigmask(SIG_BLOCK, &ending, &saved_);
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    // Puts back the saved mask instead of unblocking the set, so the end of an inner hold leaves
    // an outer one in force.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}


const char* signalName(int sig)
{
    // Returns string literals only, with no allocation or formatting, as a signal handler needs.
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
