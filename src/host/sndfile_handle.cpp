/*
 * Closes the libsndfile handle before the descriptor it reads through and clears both, so a
 * repeated reset() does nothing.
 */
#include "sndfile_handle.h"

#include <unistd.h>

namespace morvek::host {

bool SndFile::reset()
{
    bool ok = true;
    if (f_)
        ok = sf_close(f_) == 0;
    f_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    return ok;
}

}  // namespace morvek::host
