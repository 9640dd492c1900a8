#include <windows.h>

#include <string>

#include "base/unicode.hpp"
#include "sys/dir_listing.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

namespace {

constexpr DWORD kNameSurrogateBit = 0x20000000;

// Symbolic links and junctions carry a name-surrogate reparse tag; other reparse points (deduplicated or
// cloud files, for example) are what they contain.
EntryKind entry_kind(const WIN32_FIND_DATAW& data) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & kNameSurrogateBit))
        return EntryKind::symlink;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    return EntryKind::other;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

Result<void> list_entries(const std::string& path, DirListing& out) {
    out.names.clear();
    out.items.clear();
    if (auto cause = injected_fault(FileOp::list_directory, path)) return make_error(std::move(*cause));

    std::u16string pattern = unicode::utf8_to_utf16(path);
    if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
    pattern += u'*';
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.c_str()), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // An empty drive root has not even "." and "..".
        if (code == ERROR_FILE_NOT_FOUND) return {};
        return make_error(os_error_text(static_cast<int>(code)));
    }
    do {
        if (is_dot_or_dot_dot(data.cFileName)) continue;
        const size_t start = out.names.size();
        // A name that is not valid UTF-16 stays recognisably invalid, so that the walkers can skip it.
        unicode::append_utf16le_as_utf8(
            std::string_view(reinterpret_cast<const char*>(data.cFileName), ::wcslen(data.cFileName) * sizeof(wchar_t)),
            out.names, unicode::UnpairedSurrogate::keep);
        out.items.push_back(
            {static_cast<uint32_t>(start), static_cast<uint16_t>(out.names.size() - start), entry_kind(data)});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return {};
}

}  // namespace norvex::sys
