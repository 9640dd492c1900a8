/*
 * Lists one directory by searching for everything under it, handing each entry to the callback
 * while the search is open, and turning the code that ended the search into the result.
 */
#include "sys/find_files_win32.hpp"

namespace norvex::sys {

namespace {

bool is_dot_or_dot_dot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

DWORD for_each_directory_entry(const std::wstring& path, const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    std::wstring pattern = path;
    // "C:\logs" becomes "C:\logs\*", while an empty path stays without a separator: "\*" would
    // list the drive's root instead of the current directory.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : code;
    }
    DWORD code = 0;
    do {
        if (!is_dot_or_dot_dot(data.cFileName)) visit(data);
        if (!::FindNextFileW(find, &data)) code = ::GetLastError();
    } while (code == 0);
    ::FindClose(find);
    return code == ERROR_NO_MORE_FILES ? 0 : code;
}

}  // namespace norvex::sys
