// morvek live on Windows: not yet there (it is a JACK client, and the
// Windows program is built without JACK).
#include "commands.h"
#include "failure.h"

namespace morvek::host {

void runLive(const LiveOptions&)
{
    fail(Exit::usage, "live: the Windows program has no live host yet; run morvek live on Linux");
}

}  // namespace morvek::host
