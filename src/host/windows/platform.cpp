// The platform layer on Windows: wide calls for every path, handles behind
// the C library's descriptors, modules through LoadLibraryW.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shared_memory.h"
#include "windows/wide.h"

namespace morvek::host {

std::wstring widened(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrowed(const wchar_t* utf16, int length)
{
    if (length < 0)
        length = static_cast<int>(wcslen(utf16));
    if (length == 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16, length, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16, length, s.data(), n, nullptr, nullptr);
    return s;
}

namespace {

// Paths this long or longer take the prefix (MAX_PATH less room for a file
// name that CreateDirectoryW needs).
constexpr size_t kLongPath = 240;

bool hasPrefix(const wchar_t* w)
{
    return w[0] == L'\\' && w[1] == L'\\' && (w[2] == L'?' || w[2] == L'.') && w[3] == L'\\';
}

}  // namespace

std::wstring widePath(const std::string& path)
{
    std::wstring w = widened(path);
    if (hasPrefix(w.c_str()))
        return w;
    for (wchar_t& c : w)
        if (c == L'/')
            c = L'\\';
    if (w.size() < kLongPath) {
        // A relative path becomes long once the current folder is added.
        const DWORD current = GetCurrentDirectoryW(0, nullptr);
        const bool absolute = (w.size() >= 2 && w[1] == L':') || (w.size() >= 1 && w[0] == L'\\');
        if (absolute || w.size() + current < kLongPath)
            return w;
    }
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return w;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(got);
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool widePathInto(const char* path, wchar_t* to, int size)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, to, size);
    if (n <= 0)
        return false;
    for (wchar_t* c = to; *c; ++c)
        if (*c == L'/')
            *c = L'\\';
    return true;
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    default:
        return EIO;
    }
}

namespace {

// The files a pattern with * or ? in its last part matches, in name order,
// each with the pattern's folder; none when nothing matches (the argument
// then stands as it is, and the command says what is wrong with it).
std::vector<std::string> matches(const std::string& pattern)
{
    const size_t slash = lastSeparator(pattern);
    const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    if (pattern.find_first_of("*?", folder.size()) == std::string::npos)
        return {};
    std::vector<std::string> found;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW(widePath(pattern).c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return {};
    do {
        const std::string name = narrowed(data.cFileName);
        if (name != "." && name != ".." && !(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
            found.push_back(folder + name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv)
{
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    // The command prompt hands patterns (*.wav) to the program, which
    // expands them itself, as Windows programs do.
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
        std::string arg = narrowed(wide[i]);
        std::vector<std::string> files = i > 0 ? matches(arg) : std::vector<std::string>{};
        if (files.empty())
            args.push_back(std::move(arg));
        else
            args.insert(args.end(), files.begin(), files.end());
    }
    LocalFree(wide);
    return args;
}

namespace {

// The console's settings as the program found them, given back when it ends:
// they are the console's, which outlives the program.
UINT consoleCodePage = 0;
HANDLE consoleErr = INVALID_HANDLE_VALUE;
DWORD consoleErrMode = 0;
bool consoleErrModeSet = false;

void restoreConsole()
{
    if (consoleCodePage)
        SetConsoleOutputCP(consoleCodePage);
    if (consoleErrModeSet)
        SetConsoleMode(consoleErr, consoleErrMode);
}

}  // namespace

void setUpStreams()
{
    // No dialog box for a module that crashes or a DLL that is missing: the
    // program says what happened on its standard error.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    for (int fd : {0, 1, 2})
        _setmode(fd, _O_BINARY);
    consoleCodePage = GetConsoleOutputCP();
    if (consoleCodePage)
        SetConsoleOutputCP(CP_UTF8);
    // The progress line's escapes, where the console takes them.
    consoleErr = GetStdHandle(STD_ERROR_HANDLE);
    if (consoleErr != INVALID_HANDLE_VALUE && GetConsoleMode(consoleErr, &consoleErrMode))
        consoleErrModeSet = SetConsoleMode(consoleErr, consoleErrMode | ENABLE_PROCESSED_OUTPUT |
                                                           0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
    std::atexit(restoreConsole);
}

std::string ownPath()
{
    std::wstring self(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size())
        return "";
    std::string path = narrowed(self.c_str(), static_cast<int>(n));
    if (path.rfind("\\\\?\\", 0) == 0)
        path.erase(0, 4);
    return path;
}

std::string userPluginFolder()
{
    // The VST 2.x folder the host registry names, the user's before the
    // machine's.
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t folder[MAX_PATH * 4];
        DWORD size = sizeof folder;
        if (RegGetValueW(root, L"SOFTWARE\\VST", L"VSTPluginsPath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                         folder, &size) == ERROR_SUCCESS)
            return narrowed(folder);
    }
    return "";
}

size_t lastSeparator(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos)
        return slash;
    // "C:name": the drive's current folder, then the name.
    return path.size() >= 2 && path[1] == ':' ? 1 : std::string::npos;
}

namespace {

bool attributesOf(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data, int& error)
{
    if (GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data))
        return true;
    // A name no file can have (a pattern that matched nothing) names none.
    const DWORD why = GetLastError();
    error = why == ERROR_INVALID_NAME ? ENOENT : errnoOf(why);
    return false;
}

}  // namespace

int pathStatus(const std::string& path, PathStatus& st)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    int error = 0;
    if (!attributesOf(path, data, error))
        return error;
    st.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st.regular = !st.folder && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    st.size = static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return 0;
}

int readAccess(const std::string& path)
{
    const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errnoOf(GetLastError());
    CloseHandle(h);
    return 0;
}

bool sameFile(const std::string& a, const std::string& b)
{
    // A file's identity is its volume's serial number and its index there.
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE h = CreateFileW(widePath(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool known = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return identify(a, ia) && identify(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

long long readSome(int fd, void* buf, size_t size)
{
    return _read(fd, buf, static_cast<unsigned>(std::min<size_t>(size, 0x7FFFFFFF)));
}

long long writeSome(int fd, const void* buf, size_t size)
{
    // WriteFile itself, whose errors say what happened: msvcrt.dll's _write
    // reports a reader gone from a pipe as an invalid argument.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD written = 0;
    if (!WriteFile(h, buf, static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF)), &written, nullptr)) {
        errno = errnoOf(GetLastError());
        return -1;
    }
    return written;
}

int openFile(const std::string& path, int flags, int mode)
{
    return _wopen(widePath(path).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                  (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD);
}

int duplicate(int fd)
{
    // _dup gives an inheritable handle; the program's children are given
    // theirs explicitly, so it is made uninheritable again.
    const int copy = _dup(fd);
    if (copy >= 0)
        SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
    return copy;
}

long long seekFile(int fd, long long offset, int whence)
{
    return _lseeki64(fd, offset, whence);
}

long long fileSize(int fd)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    LARGE_INTEGER size;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
        return -1;
    return size.QuadPart;
}

bool isRegularFile(int fd)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

bool isTerminal(int fd)
{
    // A console, not any character device (_isatty says yes to NUL).
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int syncFile(int fd)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return FlushFileBuffers(h) ? 0 : errnoOf(GetLastError());
}

int startWriteBack(int, long long, long long)
{
    return 0;  // Windows writes back on its own; the flush checks everything
}

void syncFolder(const std::string&) {}

int makeFolder(const std::string& path)
{
    return CreateDirectoryW(widePath(path).c_str(), nullptr) ? 0 : errnoOf(GetLastError());
}

int renamePath(const std::string& from, const std::string& to)
{
    return MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : errnoOf(GetLastError());
}

namespace {

// The longest path the wide calls take, in characters.
constexpr int kWidest = 32768;

}  // namespace

namespace {

// The staged files' handles, in fixed storage the handlers read: a slot's
// name is written before its handle, and its handle cleared before it is
// reused.
constexpr int kMostStaged = 32;
char stagedNames[kMostStaged][4096];
HANDLE volatile stagedHandles[kMostStaged];

}  // namespace

void rememberStagedHandle(const std::string& path, HANDLE handle)
{
    for (int i = 0; i < kMostStaged; ++i)
        if (!stagedHandles[i] && path.size() < sizeof stagedNames[i]) {
            std::memcpy(stagedNames[i], path.c_str(), path.size() + 1);
            stagedHandles[i] = handle;
            return;
        }
}

void forgetStagedHandle(const std::string& path)
{
    for (int i = 0; i < kMostStaged; ++i)
        if (stagedHandles[i] && path == stagedNames[i])
            stagedHandles[i] = nullptr;
}

void removeFileNow(const char* path)
{
    // Its handle closed first: the program is ending, and Windows removes a
    // file only once no handle of it is open.
    for (int i = 0; i < kMostStaged; ++i)
        if (stagedHandles[i] && std::strcmp(path, stagedNames[i]) == 0) {
            CloseHandle(stagedHandles[i]);
            stagedHandles[i] = nullptr;
        }
    // On the stack: no allocation in a handler (a crash's heap may be broken).
    wchar_t wide[kWidest];
    if (widePathInto(path, wide, kWidest)) {
        SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wide);
    }
}

void removeFolderNow(const char* path)
{
    wchar_t wide[kWidest];
    if (widePathInto(path, wide, kWidest))
        RemoveDirectoryW(wide);
}

std::string temporaryFolder()
{
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH)
        return ".";
    std::string folder = narrowed(dir, static_cast<int>(n));
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

int unnamedTemporary(const std::string& folder)
{
    // A file that goes when its last handle is closed, also when the
    // program is ended: the system deletes it.
    static unsigned counter = 0;
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, "\\.morvek-%lu-%u.tmp", GetCurrentProcessId(), ++counter);
        const HANDLE h = CreateFileW(widePath(folder + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                     nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            errno = errnoOf(GetLastError());
            return -1;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        if (fd < 0)
            CloseHandle(h);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

const char* nullDevice()
{
    return "NUL";
}

SNDFILE* openSoundFile(const std::string& path, int mode, SF_INFO* info)
{
    return sf_wchar_open(widePath(path).c_str(), mode, info);
}

int processorCount()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

long processId()
{
    return static_cast<long>(GetCurrentProcessId());
}

void* loadModule(const std::string& path, std::string& why)
{
    // The module's own folder is searched for the DLLs it needs.
    const HMODULE module = LoadLibraryExW(widePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        const DWORD error = GetLastError();
        wchar_t* text = nullptr;
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        why = text ? narrowed(text) : "error " + std::to_string(error);
        if (text)
            LocalFree(text);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
            why.pop_back();
        if (why.empty())
            why = "error " + std::to_string(error);
    }
    return module;
}

void* moduleSymbol(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void* module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}

bool readableMemory(const void* p, size_t size)
{
    // Asked of the memory's map: every page committed and readable.
    const char* at = static_cast<const char*>(p);
    const char* end = at + size;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || info.Protect == 0)
            return false;
        at = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

bool pointsIntoLoadedImage(const void* p)
{
    MEMORY_BASIC_INFORMATION info;
    return p && VirtualQuery(p, &info, sizeof info) != 0 && info.Type == MEM_IMAGE && info.State == MEM_COMMIT;
}

void endProcessNow(int code)
{
    // No DLL is told the process is ending: the module's own clean-up is
    // not run while it may be in the middle of a call.
    restoreConsole();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    _exit(code);
}

}  // namespace morvek::host
