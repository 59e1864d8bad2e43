// A staged file on Windows: written under a hidden name in its target's
// folder, then moved over the target in one step. A target open in another
// program (a player, an editor, a virus scanner) cannot be replaced until
// it lets go: the move is tried again for a while, and then the file is
// refused with a message that says so.
#include "staged_file.h"

#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "platform.h"
#include "staged_names.h"
#include "windows/wide.h"

namespace morvek::host {

namespace {

// How long a target held open by another program is waited for.
constexpr int kHeldTries = 50;
constexpr DWORD kHeldPause = 100;  // ms

}  // namespace

StagedFile::StagedFile(const std::string& target, mode_t) : shown_(target), target_(target)
{
    folder_ = folderOf(target_);
    PathStatus st;
    if (pathStatus(folder_, st) != 0)
        fail(Exit::output, "%s: the folder %s does not exist", shown_.c_str(), folder_.c_str());
    if (!st.folder)
        fail(Exit::output, "%s: %s is not a folder", shown_.c_str(), folder_.c_str());
    refuseFolder(target_);

    // Made and remembered, or not made, whatever ending event comes: the
    // handler runs on a thread of its own while this one goes on, and
    // would not know of a file made after it has removed the others.
    const EndingSignalsHeld hold;
    DWORD error = ERROR_FILE_EXISTS;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && error == ERROR_FILE_EXISTS; ++tries) {
        // Remembered in the form the wide calls take, for the handlers'
        // removal with no allocation; shared for deletion, so that they can
        // remove it while it is open.
        const std::wstring name = widePath(hiddenName(folder_));
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (!error)
            temp_ = narrowed(name.c_str());
    }
    if (error)
        fail(Exit::output, "%s: cannot write in the folder %s (%s)", shown_.c_str(), folder_.c_str(),
             std::strerror(errnoOf(error)));
    rememberName(temp_);
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd_ >= 0)
        rememberStagedHandle(temp_, h);
    if (fd_ < 0) {
        CloseHandle(h);
        fail(Exit::output, "%s: cannot write in the folder %s (%s)", shown_.c_str(), folder_.c_str(),
             std::strerror(errno));
    }
}

StagedFile::~StagedFile()
{
    if (fd_ >= 0) {
        forgetStagedHandle(temp_);
        close(fd_);
    }
    if (!temp_.empty()) {
        removeFileNow(temp_.c_str());
        forgetName(temp_);
    }
}

void StagedFile::flush()
{
    if (flushed_)
        return;
    if (const int error = syncFile(fd_))
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(error));
    flushed_ = true;
}

void StagedFile::publish()
{
    flush();
    refuseFolder(target_);
    const int fd = fd_;
    fd_ = -1;
    forgetStagedHandle(temp_);
    if (close(fd) != 0)
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(errno));
    int error = 0;
    bool held = false;
    for (int tries = 0; tries < kHeldTries; ++tries) {
        {
            // Moved and counted, or neither, whatever ending event comes.
            const EndingSignalsHeld hold;
            error = giveName();
            if (error == 0)
                ++delivered().files;
        }
        // (A read-only target is refused as such, at once.)
        const DWORD attributes = GetFileAttributesW(widePath(target_).c_str());
        held = (error == EACCES || error == EBUSY) &&
               (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY));
        if (!held)
            break;
        Sleep(kHeldPause);
    }
    if (held)
        fail(Exit::output, "%s: cannot be replaced: another program holds it open (close it there, then "
             "render again)", shown_.c_str());
    if (error)
        fail(Exit::output, "%s: cannot be replaced (%s)", shown_.c_str(), std::strerror(error));
}

int StagedFile::giveName()
{
    const std::wstring from = widePath(temp_), to = widePath(target_);
    SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD why = GetLastError();
        SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_HIDDEN);
        return errnoOf(why);
    }
    forgetName(temp_);
    temp_.clear();
    return 0;
}

}  // namespace morvek::host
