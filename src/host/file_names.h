// How files are named in messages and checked before anything is written:
// the names shown for "-", extensions, folders, and the targets a render
// refuses.
#pragma once

#include <string>

namespace morvek::host {

// How a path is named in messages: "standard input" or "standard output"
// for "-", "" quoted for an empty name.
std::string shownName(const std::string& path, bool output);

// The extension of a path's file name as written, without its dot; empty
// when there is none (a dot that starts the name, as in ".hidden", begins no
// extension).
std::string extensionAsWritten(const std::string& path);

// The folder a path names a file in ("." for a bare name).
std::string folderOf(const std::string& path);

// Throws Failure(Exit::usage) when output names the same file as input,
// also through another path or a link.
void refuseSameFile(const std::string& input, const std::string& output);

// Throws Failure(Exit::output) when path is a folder, which no file can
// replace.
void refuseFolder(const std::string& path);

// A folder that must exist: throws Failure(Exit::output) saying it does
// not, or is no folder.
void requireFolder(const std::string& path);

}  // namespace morvek::host
