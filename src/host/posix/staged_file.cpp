/*
 * Replaces a file whole or not at all. The constructor follows links to the real target and opens
 * a temporary file in that target's folder, flush() gives it its mode and syncs it, and publish()
 * renames it over the target. fd_ stays open until publish() takes it. temp_ holds a name only
 * while a hidden file has one on disk, so the destructor knows whether there is something to
 * unlink; an unnamed file vanishes when closed.
 */
#include "staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "staged_names.h"

namespace morvek::host {

StagedFile::StagedFile(const std::string& target, mode_t newMode) : shown_(target), target_(target)
{
    // Through a symbolic link to what it names, also when that is missing.
    struct stat st;
    // At most 40 links are followed, so a cycle of links ends too. A missing target makes lstat
    // fail and ends the loop.
    for (int hops = 0; hops < 40 && lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        std::vector<char> link(4096);
        const ssize_t n = readlink(target_.c_str(), link.data(), link.size() - 1);
        if (n <= 0)
            break;
        const std::string to(link.data(), static_cast<size_t>(n));
        // A relative link counts from the folder holding it: /a/out.wav naming ../b/x.wav gives
        // /a/../b/x.wav.
        target_ = to[0] == '/' ? to : folderOf(target_) + "/" + to;
    }
    folder_ = folderOf(target_);
    if (stat(folder_.c_str(), &st) != 0)
        fail(Exit::output, "%s: the folder %s does not exist", shown_.c_str(), folder_.c_str());
    if (!S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: %s is not a folder", shown_.c_str(), folder_.c_str());
    refuseFolder(target_);

    if (stat(target_.c_str(), &st) == 0) {
        mode_ = st.st_mode & 07777;
    } else {
        // umask can be read only by setting it, so it is put back at once. A newMode of 0666 under
        // mask 022 gives 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = newMode & ~mask;
    }
    // An unnamed file is named through /proc/self/fd, so it needs /proc (a
    // bare chroot may lack it).
    if (access("/proc/self/fd", X_OK) == 0)
        fd_ = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
    // These are the errors of a kernel or filesystem without O_TMPFILE. Others, such as EACCES, go
    // straight to the failure below with errno intact.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // No unnamed files here: a hidden name, removed on failure.
        const std::string name = hiddenName(folder_);
        // O_EXCL refuses a name that already exists instead of opening it.
        fd_ = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temp_ = name;
            rememberName(temp_);
        }
    }
    if (fd_ < 0)
        fail(Exit::output, "%s: cannot write in the folder %s (%s)", shown_.c_str(), folder_.c_str(),
             std::strerror(errno));
}

StagedFile::~StagedFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        forgetName(temp_);
    }
}

void StagedFile::flush()
{
    if (flushed_)
        return;
    // The sync comes before the rename, so that the target's name is not given to data still
    // waiting to reach the disk.
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0)
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(errno));
    flushed_ = true;
}

void StagedFile::publish()
{
    flush();
    refuseFolder(target_);
    int error;
    {
        // Naming and replacing are not interrupted half-way: no name is left.
        const EndingSignalsHeld held;
        error = giveName();
        if (error == 0)
            ++delivered().files;
    }
    if (error)
        fail(Exit::output, "%s: cannot be replaced (%s)", shown_.c_str(), std::strerror(error));
    // fd_ is given up before closing, so the destructor cannot close the same number twice.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        fail(Exit::output, "%s: write failed (%s)", shown_.c_str(), std::strerror(errno));
}

// Returns 0 or an errno value and leaves reporting to publish(), once the signals are released.
// linkat cannot replace an existing file, so an unnamed file first gets a hidden name and is then
// renamed.
int StagedFile::giveName()
{
    if (temp_.empty()) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        std::string name;
        int error = EEXIST;
        for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
            name = hiddenName(folder_);
            // Without AT_SYMLINK_FOLLOW the link would be to the /proc entry itself, not the open
            // file.
            error = linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
        if (error == 0 && rename(name.c_str(), target_.c_str()) != 0) {
            // Saved first, since unlink may change errno.
            error = errno;
            unlink(name.c_str());
        }
        return error;
    }
    // On failure temp_ is kept, so the destructor still removes the hidden file.
    if (rename(temp_.c_str(), target_.c_str()) != 0)
        return errno;
    forgetName(temp_);
    temp_.clear();
    return 0;
}

}  // namespace morvek::host
