// The signals that end the program and the crashes, as each platform has
// them (POSIX signals; on Windows the console's Ctrl-C, Ctrl-Break and close
// events, and unhandled exceptions): the handlers are installed for them,
// and the ending ones are held back while a file is named or a batch's
// child is set up.
#pragma once

namespace morvek::host {

// Installs the platform's handlers: ending(sig) for what ends the program
// (sig a POSIX signal's number, or the one standing for a console event),
// crashed() for a crash, after which the process dies of it. ending may
// return (a batch's parent, which only marks itself interrupted).
void installPlatformHandlers(void (*ending)(int sig), void (*crashed)());

// What ends the program held back in this thread while it lives (delivered,
// if it came, once it is gone); nests.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// The signal sent to a batch's renders to end them.
extern const int kEndSignal;

// A signal's name ("SIGINT", or "Ctrl-C" on Windows), for the messages;
// safe in a signal handler.
const char* signalName(int sig);

}  // namespace morvek::host
