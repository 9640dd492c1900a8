// One directory's entries as FindFirstFileExW reports them, for the file layer and the directory listing
// of the Win32 build. "." and ".." are left out. Thread-safe.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace norvex::sys {

// Calls visit for each entry of the directory at path in the system's order. Returns 0, or the
// Win32 error that ended the listing: opening failed, or a read failed part-way after some entries were
// visited. An empty directory and a drive root without entries are both success.
DWORD for_each_directory_entry(const std::wstring& path, const std::function<void(const WIN32_FIND_DATAW&)>& visit);

}  // namespace norvex::sys
