// Journal changes written the short way, and the small tree the overlay's hand-made cases start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_db.hpp"
#include "volume/journal_changes.hpp"

namespace norvex::testing {

// The name is taken by value and moved into the change, so a literal or a temporary can be passed.
inline UsnChange create(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Create{frn, parent, std::move(name), is_dir}};
}
inline UsnChange remove(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Delete{frn, parent, std::move(name), is_dir}};
}
// One frn serves both sides, as a rename changes a file's parent or name but not its number. On
// small_tree(), rename(20, 10, "a.txt", 11, "a.txt") moves a.txt from Docs to Sub; passing 10
// twice changes only the name.
inline UsnChange rename(uint64_t frn, uint64_t old_parent, std::string old_name, uint64_t new_parent,
                        std::string new_name, bool is_dir = false) {
    return {UsnChange::Rename{frn, old_parent, std::move(old_name), new_parent, std::move(new_name), is_dir}};
}
inline UsnChange metadata(uint64_t frn, uint64_t parent, std::string name, bool is_dir = false) {
    return {UsnChange::Metadata{frn, parent, std::move(name), is_dir}};
}

//   .  (5)
//   ├─ Docs (10)         a.txt (20), B.TXT (21)
//   │  └─ Sub (11)       c.txt (22)
inline std::vector<TestEntry> small_tree() {
    // Each parent comes before its children, and the root is its own parent: 5 under 5.
    return {{5, 5, ".", true},       {10, 5, "Docs", true},    {11, 10, "Sub", true},
            {20, 10, "a.txt", false}, {21, 10, "B.TXT", false}, {22, 11, "c.txt", false}};
}

}  // namespace norvex::testing
