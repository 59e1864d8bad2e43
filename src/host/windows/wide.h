// UTF-8 inside the program, UTF-16 at every Windows call: the conversions,
// and paths made ready for the wide file functions.
#pragma once

#include <windows.h>

#include <string>

namespace morvek::host {

std::wstring widened(const std::string& utf8);
std::string narrowed(const wchar_t* utf16, int length = -1);

// A path for the wide file functions: separators made '\', and one that is
// long (or would be once made absolute) made absolute with the \\?\ prefix,
// which lifts the 260-character limit.
std::wstring widePath(const std::string& path);

// Into fixed storage, with no allocation (for the handlers): false when it
// does not fit.
bool widePathInto(const char* path, wchar_t* to, int size);

// The errno value for a Windows error code.
int errnoOf(DWORD error);

// A staged file's open handle, by its name (as removeFileNow is given it):
// the handlers close it before they remove the file, which Windows does only
// once no handle is open. Forgotten when the file is closed.
void rememberStagedHandle(const std::string& path, HANDLE handle);
void forgetStagedHandle(const std::string& path);

}  // namespace morvek::host
