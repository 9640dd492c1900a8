// What a database shows as live, for comparing an overlay with a database built from what it should hold:
// every entry not reported deleted as "d <lower-case path>" or "f <lower-case path>", from the paths the
// database itself reports (dir_path_lower_at, parent_dir_path_lower), sorted, repeats kept.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/mmap_index.hpp"
#include "support/scratch_dir.hpp"

namespace norvex::testing {

inline std::vector<std::string> live_view(const SearchDatabase& db) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < db.dir_len(); ++i)
        if (!db.entry_is_deleted(db.dir_entry(i))) out.push_back("d " + std::string(db.dir_path_lower_at(static_cast<uint32_t>(i))));
    for (uint64_t i = 0; i < db.file_len(); ++i) {
        const CompactEntry e = db.file_entry(i);
        if (db.entry_is_deleted(e)) continue;
        std::string path(db.parent_dir_path_lower(e.parent_frn));
        if (!path.empty()) path.push_back('\\');
        out.push_back("f " + path.append(db.name_lower(e)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// db written as an index data file under dir and mapped again.
inline std::shared_ptr<const MappedDatabase> mapped_copy(const MftDatabase& db, const ScratchDir& dir,
                                                         const std::string& name = "base.nvxs") {
    const std::string path = dir / name;
    EXPECT_TRUE(mmap_index::write(db, path));
    auto mapped = MappedDatabase::open(path);
    EXPECT_TRUE(mapped) << mapped.error();
    return mapped ? *mapped : nullptr;
}

}  // namespace norvex::testing
