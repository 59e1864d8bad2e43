// What the program prints on its standard output and on a terminal: the
// summary, which must reach its reader, and times as a user reads them.
#pragma once

#include <string>

namespace morvek::host {

// Flushes standard output; the summary is part of the result, so one that
// cannot be written throws Failure(Exit::output).
void flushStdout();

// A time as minutes and seconds to the tenth, rounded once: 59.97 s is
// 1:00.0.
std::string clock(double seconds);

}  // namespace morvek::host
