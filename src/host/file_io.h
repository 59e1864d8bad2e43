// Plain descriptor I/O the audio files share: whole reads, copies, and the
// unnamed temporary files that standard input and standard output pass
// through.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <string>

#include "platform.h"  // temporaryFolder(), unnamedTemporary()

namespace morvek::host {

// A temporary file that cannot be made or written: a want of room or rights
// in the temporary folder, which the message names, not a fault of the file
// it holds. Throws Failure(Exit::output).
[[noreturn]] void temporaryFailed(const std::string& folder, const char* holding, int error);

// Copies what is left of one descriptor into another, adding the bytes
// written to *counted when given; which side failed, with errno set.
enum class Copied { all, readFailed, writeFailed };
Copied copyAll(int from, int to, std::atomic<long long>* counted = nullptr);

// Reads count bytes, fewer only at the end of the file or on an error.
sf_count_t readFully(int fd, void* ptr, sf_count_t count);

}  // namespace morvek::host
