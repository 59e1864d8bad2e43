// What ends the program on Windows: the console's Ctrl-C, Ctrl-Break and
// close events (each handled on a thread the system starts), a batch's
// request to its renders, and crashes (unhandled exceptions, abort()).
#include <windows.h>

#include <csignal>
#include <mutex>

#include "ending_signals.h"
#include "platform.h"

namespace morvek::host {

namespace {

// The numbers the events stand as, POSIX's where there is one: the exit
// status is 128 and that, as a shell's for the signal.
constexpr int kCtrlC = 2, kClose = 1, kBreak = 21, kEnd = 15;

void (*endingHook)(int) = nullptr;
void (*crashedHook)() = nullptr;

// Held by a thread while it holds the ending events back; the handler
// takes it before it ends the program, and so waits for the hold to end.
std::recursive_mutex& heldLock()
{
    static std::recursive_mutex lock;
    return lock;
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    int sig;
    switch (event) {
    case CTRL_C_EVENT: sig = kCtrlC; break;
    case CTRL_BREAK_EVENT: sig = kBreak; break;
    case CTRL_CLOSE_EVENT: sig = kClose; break;
    default: sig = kEnd; break;  // the user logging off, the system shutting down
    }
    const std::lock_guard<std::recursive_mutex> held(heldLock());
    endingHook(sig);
    return TRUE;  // diverted: the batch ends itself
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info)
{
    crashedHook();
    endProcessNow(static_cast<int>(info->ExceptionRecord->ExceptionCode));
}

void onAbort(int)
{
    crashedHook();
    endProcessNow(3);  // abort()'s own status on Windows
}

}  // namespace

const int kEndSignal = kEnd;

void installPlatformHandlers(void (*ending)(int), void (*crashed)())
{
    endingHook = ending;
    crashedHook = crashed;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
}

// Called from the thread that watches a batch's request to end a render.
void endAsRequested()
{
    const std::lock_guard<std::recursive_mutex> held(heldLock());
    endingHook(kEnd);
}

EndingSignalsHeld::EndingSignalsHeld()
{
    heldLock().lock();
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    heldLock().unlock();
}

const char* signalName(int sig)
{
    switch (sig) {
    case kCtrlC: return "Ctrl-C";
    case kBreak: return "Ctrl-Break";
    case kClose: return "the console's closing";
    case kEnd: return "a request to end";
    default: return "an event";
    }
}

}  // namespace morvek::host
