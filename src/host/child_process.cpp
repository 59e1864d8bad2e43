#include "child_process.h"

#include <utility>

namespace morvek::host {

// What every platform's child holds moves with it; the platform's unit
// implements the rest (release() among it).

ChildProcess::~ChildProcess()
{
    release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
{
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        started_ = std::exchange(other.started_, false);
        reaped_ = std::exchange(other.reaped_, false);
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        win_ = std::exchange(other.win_, nullptr);
    }
    return *this;
}

}  // namespace morvek::host
