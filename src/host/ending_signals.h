// The signals that end the program.
#pragma once

#include <csignal>

namespace morvek::host {

// The signals that end the program, held back while a file is being named.
sigset_t endingSignals();

// A signal's name ("SIGINT"), for the messages; safe in a signal handler.
const char* signalName(int sig);

}  // namespace morvek::host
