// The platform layer on Linux (and the other POSIX systems the program is
// built for).
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared_memory.h"

namespace morvek::host {

std::vector<std::string> programArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void setUpStreams() {}

std::string ownPath()
{
    std::string self(4096, '\0');
    // readlink adds no terminating zero but returns the length, which the string is cut to below.
    // Where there is no /proc it fails, and the result is "".
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        return "";
    self.resize(static_cast<size_t>(n));
    return self;
}

std::string userPluginFolder()
{
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + "/.vst" : "";
}

size_t lastSeparator(const std::string& path)
{
    return path.find_last_of('/');
}

int pathStatus(const std::string& path, PathStatus& out)
{
    struct stat st;
    // stat follows links, so a link to nothing gives ENOENT; out is then left as it was.
    if (stat(path.c_str(), &st) != 0)
        return errno;
    out.folder = S_ISDIR(st.st_mode);
    out.regular = S_ISREG(st.st_mode);
    out.size = st.st_size;
    return 0;
}

int readAccess(const std::string& path)
{
    // access judges by the real user id, not the effective one.
    return access(path.c_str(), R_OK) == 0 ? 0 : errno;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    // An inode number is unique only within its device, so both must match. Two hard links to one
    // file match as well.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

long long readSome(int fd, void* buf, size_t size)
{
    return read(fd, buf, size);
}

long long writeSome(int fd, const void* buf, size_t size)
{
    return write(fd, buf, size);
}

int openFile(const std::string& path, int flags, int mode)
{
    return open(path.c_str(), flags | O_CLOEXEC, mode);
}

int duplicate(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

long long seekFile(int fd, long long offset, int whence)
{
    return lseek(fd, offset, whence);
}

long long fileSize(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool isRegularFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool isTerminal(int fd)
{
    return isatty(fd) != 0;
}

int syncFile(int fd)
{
    return fsync(fd) == 0 ? 0 : errno;
}

int startWriteBack(int fd, long long from, long long to)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a failing or full disk is reported. Other errors, such as ESPIPE for a pipe, mean the
    // hint cannot be taken and count as success. From 4096 to 12288 it asks for 8192 bytes.
    if (sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE) != 0 && (errno == EIO || errno == ENOSPC))
        return errno;
#endif
    return 0;
}

void syncFolder(const std::string& folder)
{
    // A new or renamed entry is sure to outlast a power loss only once its folder is flushed too.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int makeFolder(const std::string& path)
{
    return mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int renamePath(const std::string& from, const std::string& to)
{
    // A file at to is replaced in one step. Both paths must be on one file system, else this gives
    // EXDEV.
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void removeFileNow(const char* path)
{
    unlink(path);
}

void removeFolderNow(const char* path)
{
    rmdir(path);
}

std::string temporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

int unnamedTemporary(const std::string& folder)
{
    // O_TMPFILE makes a file that never has a name, but not every file system supports it.
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/.morvek-XXXXXX";
        // mkostemp writes the name it chose over the X's in place, and unlink needs that name. The
        // file lives on until its descriptor is closed.
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd;
}

const char* nullDevice()
{
    return "/dev/null";
}

SNDFILE* openSoundFile(const std::string& path, int mode, SF_INFO* info)
{
    return sf_open(path.c_str(), mode, info);
}

int processorCount()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

long processId()
{
    return static_cast<long>(getpid());
}

void* loadModule(const std::string& path, std::string& why)
{
    // A bare name would be looked for on the library path, not here.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes a missing symbol fail here, with a reason, instead of at its first call;
    // RTLD_LOCAL keeps the module's symbols from serving modules loaded later.
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Asked once and kept, as dlerror clears its message when read.
        const char* text = dlerror();
        why = text ? text : "unknown reason";
    }
    return handle;
}

void* moduleSymbol(void* module, const char* name)
{
    return dlsym(module, name);
}

void unloadModule(void* module)
{
    dlclose(module);
}

// The kernel reads the bytes into a pipe and answers EFAULT, instead of the
// program crashing, when they cannot be read.
bool readableMemory(const void* p, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return true;  // cannot tell; the memory is used as it is
    // Memory readable only in part can give a short count, hence the comparison with size. Nothing
    // empties the pipe, so size must fit its buffer or the write would wait.
    const ssize_t n = write(fds[1], p, size);
    close(fds[0]);
    close(fds[1]);
    return n == static_cast<ssize_t>(size);
}

bool pointsIntoLoadedImage(const void* p)
{
    Dl_info info;
    // dladdr gives 0 for an address outside the loaded objects, such as one on the heap.
    return p && dladdr(p, &info) != 0 && info.dli_fbase != nullptr;
}

void endProcessNow(int code)
{
    // Unlike exit(), this runs no atexit handlers or static destructors and flushes no stdio
    // buffers.
    _exit(code);
}

// Anonymous memory that children forked from now on share.
void* mapSharedMemory(size_t size, bool&)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure, as for a size of 0, with MAP_FAILED, which is not null.
    return p == MAP_FAILED ? nullptr : p;
}

void unmapSharedMemory(void* p, size_t size)
{
    munmap(p, size);
}

}  // namespace morvek::host
