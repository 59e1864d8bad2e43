/*
 * Works out names from the text of a path, and checks input and output targets against the file
 * system. The checks return nothing and throw when a target is unfit.
 */
#include "file_names.h"

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "platform.h"

namespace morvek::host {

std::string shownName(const std::string& path, bool output)
{
    if (path.empty())
        return "\"\"";
    return path == "-" ? (output ? "standard output" : "standard input") : path;
}

std::string extensionAsWritten(const std::string& path)
{
    // Without a separator, npos + 1 wraps to 0, the start of the path.
    const size_t name = lastSeparator(path) + 1;  // 0 without a separator
    const size_t dot = path.find_last_of('.');
    // A dot before the name belongs to a folder: in "a.b/c" the name starts at 4 and the dot is at
    // 1, so there is no extension.
    if (dot == std::string::npos || dot <= name)
        return "";
    return path.substr(dot + 1);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos)
        return ".";
    // The root ("/", "C:\\") and a drive's current folder ("C:") keep their separator.
    if (slash == 0 || (slash <= 2 && path[slash - 1] == ':') || path[slash] == ':')
        return path.substr(0, slash + 1);
    // "out/a.wav" gives "out".
    return path.substr(0, slash);
}

void refuseSameFile(const std::string& input, const std::string& output)
{
    if (sameFile(input, output))
        fail(Exit::usage, "%s: is the input file itself; the output must be another file",
             output.c_str());
}

void refuseFolder(const std::string& path)
{
    PathStatus st;
    // A path that cannot be examined passes, since an output file need not exist yet.
    if (pathStatus(path, st) == 0 && st.folder)
        fail(Exit::output, "%s: is a folder", path.c_str());
}

void requireFolder(const std::string& path)
{
    PathStatus st;
    // pathStatus gives 0 or an error number; a missing folder gets words of its own, and other
    // errors, such as a lack of rights, the system's.
    if (const int error = pathStatus(path, st)) {
        if (error == ENOENT)
            fail(Exit::output, "%s: the folder does not exist", path.c_str());
        fail(Exit::output, "%s: the folder cannot be reached (%s)", path.c_str(), std::strerror(error));
    }
    if (!st.folder)
        fail(Exit::output, "%s: is not a folder", path.c_str());
}

}  // namespace morvek::host
