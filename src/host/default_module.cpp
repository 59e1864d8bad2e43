#include "default_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace morvek::host {

namespace {

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string defaultPlugin()
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string dir = ".";
    if (n > 0) {
        self.resize(static_cast<size_t>(n));
        dir = self.substr(0, self.find_last_of('/'));
    }
    const std::string module = MORVEK_VST_MODULE, installed = MORVEK_VST_FROM_PROGRAM;
    std::vector<std::string> candidates = {dir + "/" + module,
                                           (installed[0] == '/' ? installed : dir + "/" + installed) + "/" + module};
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(std::string(home) + "/.vst/" + module);
    for (const std::string& c : candidates)
        if (isFile(c))
            return c;
    return candidates.front();
}

}  // namespace morvek::host
