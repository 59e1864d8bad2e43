// The program's handlers of the signals that end it, of crashes and of an
// exit() the module makes: each removes what is staged and says in one line
// what the program was doing and what it had written.
#pragma once

#include <string>

namespace morvek::host {

// Installs the handlers; once, first thing.
void installHandlers();

// What the program is doing ("rendering out.wav"), and the module it uses,
// for the handlers' lines (shown escaped).
void setDoing(const std::string& text);
void setModulePath(const std::string& path);

// The program is done: an exit() from now on is its own.
void markFinished();

// In the child that scans a module: a crash is told by the parent.
void markScanning();

// While a batch's parent supervises its renders, a signal that would end the
// program only marks the batch interrupted and wakes the batch's wait for
// its children (ChildProcess::awaitAny), and writes a byte to wakeFd when
// one is given (a live session's loop); the batch then ends its renders
// itself. false ends that (in a batch's child, and once the batch is done).
void divertEndingSignals(bool on, int wakeFd = -1);

// The ending signals diverted while it lives (wakeFd as above).
class EndingSignalsDiverted {
public:
    explicit EndingSignalsDiverted(int wakeFd = -1) { divertEndingSignals(true, wakeFd); }
    ~EndingSignalsDiverted() { divertEndingSignals(false); }
    EndingSignalsDiverted(const EndingSignalsDiverted&) = delete;
    EndingSignalsDiverted& operator=(const EndingSignalsDiverted&) = delete;
};
// The first signal that came while diverted; 0 when none did.
int divertedSignal();

}  // namespace morvek::host
