/*
 * Builds a list of candidate paths in order of preference and returns the first that names a
 * regular file, or the one beside the program when none does.
 */
#include "default_module.h"

#include <vector>

#include "platform.h"

namespace morvek::host {

namespace {

bool isFile(const std::string& path)
{
    PathStatus st;
    // A path that cannot be examined counts as no file, so the search moves on.
    return pathStatus(path, st) == 0 && st.regular;
}

}  // namespace

std::string defaultPlugin()
{
    const std::string self = ownPath();
    const size_t slash = lastSeparator(self);
    const std::string dir = self.empty() || slash == std::string::npos ? "." : self.substr(0, slash);
    const std::string module = MORVEK_VST_MODULE, installed = MORVEK_VST_FROM_PROGRAM;
    std::vector<std::string> candidates = {dir + "/" + module};
    // A relative install folder is taken from the program's folder, not from the working folder;
    // an empty one adds no candidate.
    if (!installed.empty())
        candidates.push_back((installed[0] == '/' ? installed : dir + "/" + installed) + "/" + module);
    if (const std::string user = userPluginFolder(); !user.empty())
        candidates.push_back(user + "/" + module);
    for (const std::string& c : candidates)
        if (isFile(c))
            return c;
    return candidates.front();
}

}  // namespace morvek::host
