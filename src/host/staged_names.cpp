#include "staged_names.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace morvek::host {

namespace {

// The hidden names of staged files on file systems without unnamed files,
// for removeStagedNames(); fixed storage, read in signal handlers.
constexpr int kMostNamed = 16;
char namedStaged[kMostNamed][4096];
volatile sig_atomic_t namedInUse[kMostNamed];

}  // namespace

int rememberName(const std::string& name)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (!namedInUse[i] && name.size() < sizeof namedStaged[i]) {
            std::memcpy(namedStaged[i], name.c_str(), name.size() + 1);
            namedInUse[i] = 1;
            return i;
        }
    return -1;
}

void forgetName(const std::string& name)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedInUse[i] && name == namedStaged[i])
            namedInUse[i] = 0;
}

void removeStagedNames()
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedInUse[i])
            unlink(namedStaged[i]);
}

}  // namespace morvek::host
