#include "sys/dir_listing.hpp"

#include <cwchar>
#include <string_view>

#include "base/unicode.hpp"
#include "sys/fault.hpp"
#include "sys/files.hpp"
#include "sys/find_files_win32.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

namespace {

// A name-surrogate reparse point (symbolic link, junction, ...) stands for another file: it is a link,
// whatever it points to. Other reparse points (deduplicated or cloud files) are what they look like.
EntryKind entry_kind(const WIN32_FIND_DATAW& entry) {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(entry.dwReserved0)) {
        return EntryKind::symlink;
    }
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::directory : EntryKind::other;
}

}  // namespace

Result<void> list_entries(const std::string& path, DirListing& out) {
    out.names.clear();
    out.items.clear();
    if (auto cause = injected_fault(FileOp::list_directory, path)) return make_error(std::move(*cause));
    auto wide = wide_path(path);
    if (!wide) return std::move(wide).take_error();
    bool opened = false;
    const DWORD code = for_each_directory_entry(*wide, [&](const WIN32_FIND_DATAW& entry) {
        opened = true;
        const size_t start = out.names.size();
        // A name that is not valid UTF-16 stays recognisably invalid, so that the walkers can skip it.
        unicode::append_utf16le_as_utf8(std::string_view(reinterpret_cast<const char*>(entry.cFileName),
                                                          std::wcslen(entry.cFileName) * sizeof(wchar_t)),
                                        out.names, unicode::UnpairedSurrogate::keep);
        out.items.push_back({static_cast<uint32_t>(start), static_cast<uint16_t>(out.names.size() - start), entry_kind(entry)});
    });
    // A read error part-way keeps what was listed; only a directory that cannot be opened fails.
    if (code != 0 && !opened) return make_error(os_error_text(static_cast<int>(code)));
    return {};
}

}  // namespace norvex::sys
