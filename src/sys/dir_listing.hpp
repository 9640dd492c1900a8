// Directory listing with entry kinds, for the walkers: the names and kinds of one directory's entries.
// Symbolic links on the way to the listed directory are followed; the entries themselves are reported
// as they are (a symbolic link is a symbolic link, never what it points to). Thread-safe. Asks the fault
// hook (sys/fault.hpp) with FileOp::list_directory before opening.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norvex::sys {

enum class EntryKind : uint8_t { directory, symlink, other };

// The entries of one directory in listing order, without "." and "..". Names lie back to back in one
// buffer so that a listing costs a few allocations, not one per name.
struct DirListing {
    struct Item {
        uint32_t name_offset = 0;
        uint16_t name_len = 0;
        EntryKind kind = EntryKind::other;
    };

    std::string names;
    std::vector<Item> items;

    std::string_view name(const Item& item) const { return std::string_view(names).substr(item.name_offset, item.name_len); }
};

// Lists path into out (cleared first). The kind comes from the directory entry itself and, only where the
// file system does not report it, from a status query that does not follow links; an entry whose kind
// cannot be read is left out. A read error part-way ends the listing with what was read so far. Fails
// only when the directory cannot be opened, with the OS error text.
Result<void> list_entries(const std::string& path, DirListing& out);

}  // namespace norvex::sys
