#include "staged_names.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform.h"

namespace morvek::host {

namespace {

// The names, in fixed storage that signal handlers read: a slot is written
// before it is marked in use, and marked free before it is reused.
constexpr int kMostNamed = 32;
char namedStaged[kMostNamed][4096];
enum : sig_atomic_t { freeSlot, fileSlot, folderSlot };
volatile sig_atomic_t namedKind[kMostNamed];

bool remember(const std::string& name, sig_atomic_t kind)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedKind[i] == freeSlot && name.size() < sizeof namedStaged[i]) {
            std::memcpy(namedStaged[i], name.c_str(), name.size() + 1);
            namedKind[i] = kind;
            return true;
        }
    return false;
}

}  // namespace

std::string hiddenName(const std::string& folder)
{
    static unsigned counter = 0;
    static std::minstd_rand random(std::random_device{}());
    char buf[64];
    std::snprintf(buf, sizeof buf, "/.morvek-%ld-%u-%lx", processId(), ++counter,
                  static_cast<unsigned long>(random()));
    return folder + buf;
}

bool rememberName(const std::string& name)
{
    return remember(name, fileSlot);
}

bool rememberFolder(const std::string& name)
{
    return remember(name, folderSlot);
}

void forgetName(const std::string& name)
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedKind[i] != freeSlot && name == namedStaged[i])
            namedKind[i] = freeSlot;
}

void removeStagedNames()
{
    for (int i = 0; i < kMostNamed; ++i)
        if (namedKind[i] == fileSlot)
            removeFileNow(namedStaged[i]);
    // A folder goes once the folders inside it have: as many rounds as
    // there can be folders, each removing those already empty.
    for (int round = 0; round < kMostNamed; ++round)
        for (int i = 0; i < kMostNamed; ++i)
            if (namedKind[i] == folderSlot)
                removeFolderNow(namedStaged[i]);
}

}  // namespace morvek::host
