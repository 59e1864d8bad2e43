// Where the program finds the Morvek module when none is named.
#pragma once

#include <string>

namespace morvek::host {

// The Morvek module built or installed beside this program: beside it, in
// the VST folder of the install layout it was built for (../lib/vst from
// it by default; MORVEK_VST_DIR), or in ~/.vst; the first of them when none
// is there (whose loading then says it is missing).
std::string defaultPlugin();

}  // namespace morvek::host
