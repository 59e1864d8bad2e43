// What the program asks of the system, the same on every platform: one
// unit per platform implements it (posix/platform.cpp, windows/platform.cpp),
// and nothing else in the program calls the system for these. Paths are
// UTF-8 strings everywhere; on Windows each call converts them to UTF-16,
// long ones made absolute and given the prefix that lifts the 260-character
// limit. Errors are errno values, for std::strerror.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvek::host {

// The program's arguments as UTF-8 (on Windows read again from the wide
// command line, which holds any script; elsewhere as given).
std::vector<std::string> programArguments(int argc, char** argv);

// Sets up the standard streams: binary on Windows (no 0x0A turned into
// 0x0D 0x0A), UTF-8 and escape sequences on its console.
void setUpStreams();

// The program's own file, "" when it cannot be told.
std::string ownPath();

// The folder a user's plug-ins go in ("~/.vst" on Linux), "" when unknown.
std::string userPluginFolder();

// Characters that end a folder's name in a path ("/", or "/\" and the ':'
// of a drive on Windows); the position of the last one, npos without one.
size_t lastSeparator(const std::string& path);

// What a path names, following links.
struct PathStatus {
    bool folder = false;
    bool regular = false;
    long long size = 0;
};
// 0, or the errno of the failure (ENOENT when nothing is there).
int pathStatus(const std::string& path, PathStatus& st);
// 0 when the file can be read, else the errno.
int readAccess(const std::string& path);
// True when both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b);

// read() and write(): the bytes moved, or -1 with errno set (on Windows at
// most 2^31 - 1 at once, which these loop over).
long long readSome(int fd, void* buf, size_t size);
long long writeSome(int fd, const void* buf, size_t size);

// Opens a file as open() does (O_RDONLY, O_WRONLY | O_CREAT | O_EXCL, ...),
// never inherited by child processes and in binary mode; -1 with errno set.
int openFile(const std::string& path, int flags, int mode = 0644);
// A second descriptor of fd, not inherited; -1 with errno set.
int duplicate(int fd);
// lseek over 64-bit offsets; -1 with errno set.
long long seekFile(int fd, long long offset, int whence);
// The size of an open file; -1 when it has none (a pipe).
long long fileSize(int fd);
// True when fd is a regular file.
bool isRegularFile(int fd);
// True when fd is a terminal (a console on Windows).
bool isTerminal(int fd);
// Flushes a file's data to disk; 0 or the errno.
int syncFile(int fd);
// Starts writing bytes [from, to) of fd to disk without waiting, where the
// system can; 0 or the errno of a disk that failed.
int startWriteBack(int fd, long long from, long long to);
// Flushes a folder's entries to disk, where the system can; best effort.
void syncFolder(const std::string& folder);

// Makes a folder; 0 or the errno.
int makeFolder(const std::string& path);
// Renames from to to, replacing a file there; 0 or the errno.
int renamePath(const std::string& from, const std::string& to);
// Removes a file or an empty folder. Safe in the handlers of signals and
// crashes: no allocation.
void removeFileNow(const char* path);
void removeFolderNow(const char* path);

// The folder temporary files are made in: $TMPDIR or /tmp; on Windows the
// user's temporary folder.
std::string temporaryFolder();
// A file in folder that has no name, or whose name goes with its
// descriptor; -1 with errno set when none can be made.
int unnamedTemporary(const std::string& folder);

// The null device, where notes no one should see go.
const char* nullDevice();

// libsndfile's sf_open of a path in UTF-8.
SNDFILE* openSoundFile(const std::string& path, int mode, SF_INFO* info);

// The processors the program may use.
int processorCount();
// This process's id, for unique names.
long processId();

// A loaded module (a shared library or DLL): its handle, or null with the
// loader's reason in why.
void* loadModule(const std::string& path, std::string& why);
void* moduleSymbol(void* module, const char* name);
void unloadModule(void* module);
// True when size bytes at p can be read, without the program crashing when
// they cannot.
bool readableMemory(const void* p, size_t size);
// True when p points into the code of a loaded module or the program.
bool pointsIntoLoadedImage(const void* p);

// Ends the process at once with code, running no clean-up of anyone's (not
// the module's): for the handlers, which have done the program's own.
[[noreturn]] void endProcessNow(int code);

}  // namespace morvek::host
