// The hidden names of files being staged, kept where a signal handler can
// remove them: on file systems without unnamed files a staged file has a
// name until it is published.
#pragma once

#include <string>

namespace morvek::host {

// Remembers a hidden name to remove should the program be ended; -1 when
// there is no room left.
int rememberName(const std::string& name);

// Forgets a name: it was published or removed.
void forgetName(const std::string& name);

// Removes the hidden temporary names of staged files still being written;
// safe in a signal handler.
void removeStagedNames();

}  // namespace morvek::host
