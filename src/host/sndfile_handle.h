// An open libsndfile handle, owned.
#pragma once

#include <sndfile.h>

namespace morvek::host {

// An open libsndfile handle, closed when destroyed, with the descriptor it
// reads through when it owns one (closed after it).
class SndFile {
public:
    SndFile() = default;
    SndFile(SNDFILE* f, int fd = -1) : f_(f), fd_(fd) {}
    ~SndFile() { reset(); }
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;
    SndFile(SndFile&& o) noexcept : f_(o.f_), fd_(o.fd_)
    {
        o.f_ = nullptr;
        o.fd_ = -1;
    }
    SndFile& operator=(SndFile&& o) noexcept
    {
        if (this != &o) {
            reset();
            f_ = o.f_;
            fd_ = o.fd_;
            o.f_ = nullptr;
            o.fd_ = -1;
        }
        return *this;
    }
    SNDFILE* get() const { return f_; }
    // Closes now; false if closing reported an error.
    bool reset();

private:
    SNDFILE* f_ = nullptr;
    int fd_ = -1;
};

}  // namespace morvek::host
