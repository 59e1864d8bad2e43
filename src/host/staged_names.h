// The hidden names of what is being staged, kept where a signal handler can
// remove them: a staged file that has a name until it is published (on file
// systems without unnamed files, or inside a staged folder), a staged folder,
// and the folders made above one.
#pragma once

#include <string>

namespace morvek::host {

// A fresh hidden name in folder (".morvek-...").
std::string hiddenName(const std::string& folder);

// Remembers a file's or a folder's name, to remove should the program be
// ended; false when there is no room left.
bool rememberName(const std::string& name);
bool rememberFolder(const std::string& name);

// Forgets a name: it was published or removed.
void forgetName(const std::string& name);

// Removes what is remembered: the files, then the folders, inner ones
// first (a folder that is not empty stays); safe in a signal handler.
void removeStagedNames();

}  // namespace morvek::host
