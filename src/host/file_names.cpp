#include "file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace morvek::host {

std::string shownName(const std::string& path, bool output)
{
    if (path.empty())
        return "\"\"";
    return path == "-" ? (output ? "standard output" : "standard input") : path;
}

std::string extensionAsWritten(const std::string& path)
{
    const size_t name = path.find_last_of('/') + 1;  // 0 without a slash
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= name)
        return "";
    return path.substr(dot + 1);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void refuseSameFile(const std::string& input, const std::string& output)
{
    struct stat a, b;
    if (stat(input.c_str(), &a) == 0 && stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        fail(Exit::usage, "%s: is the input file itself; the output must be another file",
             output.c_str());
}

void refuseFolder(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: is a folder", path.c_str());
}

void requireFolder(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            fail(Exit::output, "%s: the folder does not exist", path.c_str());
        fail(Exit::output, "%s: the folder cannot be reached (%s)", path.c_str(), std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        fail(Exit::output, "%s: is not a folder", path.c_str());
}

}  // namespace morvek::host
