// The entry-level changes the change journal yields: UsnChange, the one change type that flows from the
// journal to the overlay, the write-ahead log and the add-on's incremental sync.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <variant>

#include "base/small_text.hpp"

namespace norvex {

enum class UsnChangeKind : uint8_t { Create = 0, Delete = 1, Rename = 2, Metadata = 3 };

// The fields of a change to one entry under one name. The kind only keeps the variants apart.
template <UsnChangeKind Kind>
struct UsnEntryChange {
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    SmallText name;
    bool is_dir = false;
    bool operator==(const UsnEntryChange&) const = default;
};

// A rename; old_name is empty and old_parent_frn 0 when the old half was not seen.
struct UsnRename {
    uint64_t frn = 0;
    uint64_t old_parent_frn = 0;
    SmallText old_name;
    uint64_t new_parent_frn = 0;
    SmallText new_name;
    bool is_dir = false;  // from the new-name record
    bool operator==(const UsnRename&) const = default;
};

// A tagged union whose variant index is its tag (0 to 3, the order of UsnChangeKind). Numbers are 48-bit
// file reference numbers, sequence bits cleared.
struct UsnChange {
    using Create = UsnEntryChange<UsnChangeKind::Create>;
    using Delete = UsnEntryChange<UsnChangeKind::Delete>;
    using Rename = UsnRename;
    using Metadata = UsnEntryChange<UsnChangeKind::Metadata>;

    std::variant<Create, Delete, Rename, Metadata> value;

    UsnChangeKind kind() const { return static_cast<UsnChangeKind>(value.index()); }
    bool operator==(const UsnChange&) const = default;
};

}  // namespace norvex
