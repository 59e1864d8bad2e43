// A file written under no name (or a hidden one) and given its target's
// name only once it is whole.
#pragma once

#include <sys/types.h>

#include <string>

namespace morvek::host {

// A file being written that has no name until publish() gives it its
// target's, replacing what was there. On Linux it is an unnamed file of the
// target's folder (O_TMPFILE), so that a failure, a signal or a crash leaves
// nothing behind; where the file system cannot make one, a hidden temporary
// name is used, removed on failure and on the signals that end the program.
// A target that is a symbolic link is written through: its final target is
// replaced and the link stays. An existing target's permissions are kept;
// a new file gets newMode less the umask.
class StagedFile {
public:
    StagedFile(const std::string& target, mode_t newMode);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // Gives the file its mode and flushes it to disk; throws
    // Failure(Exit::output). Done by publish() if not done before.
    void flush();
    // Flushes to disk, closes and names the file; throws Failure(Exit::output).
    void publish();

private:
    // Links or renames the file to its target's name; 0 or the error.
    int giveName();

    std::string shown_, target_, folder_, temp_;
    int fd_ = -1;
    mode_t mode_ = 0;
    bool flushed_ = false;
};

}  // namespace morvek::host
