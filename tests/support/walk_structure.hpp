// What every directory walk's database must look like, whichever walker built it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace norvex::testing {

// The structure every walk must have: the root first with number 1 and parent 0, numbers unique, both
// vectors in pre-order (each subtree contiguous, numbers growing), parents that are directories listed
// earlier, one path per directory, and counts that match the vectors.
inline void expect_walk_structure(const MftDatabase& db) {
    ASSERT_FALSE(db.dirs.empty());
    EXPECT_EQ(db.dirs[0].frn, 1u);
    EXPECT_EQ(db.dirs[0].parent_frn, 0u);
    std::vector<std::pair<uint64_t, std::pair<uint64_t, bool>>> all;  // frn -> (parent, is_dir)
    for (const auto* v : {&db.dirs, &db.files}) {
        for (size_t i = 1; i < v->size(); ++i) EXPECT_LT((*v)[i - 1].frn, (*v)[i].frn);
        for (const CompactEntry& e : *v) all.push_back({e.frn, {e.parent_frn, v == &db.dirs}});
    }
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) ASSERT_NE(all[i - 1].first, all[i].first) << "repeated number";
    std::vector<uint64_t> open_dirs;
    for (const auto& [frn, info] : all) {
        if (frn == 1) {
            open_dirs.push_back(1);
            continue;
        }
        while (!open_dirs.empty() && open_dirs.back() != info.first) open_dirs.pop_back();
        ASSERT_FALSE(open_dirs.empty()) << "entry " << frn << " is not inside its parent's subtree";
        if (info.second) open_dirs.push_back(frn);
    }
    EXPECT_EQ(db.dir_path_index.size(), db.dirs.size());
    EXPECT_EQ(db.file_count(), db.files.size());
    EXPECT_EQ(db.dir_count(), db.dirs.size());
    EXPECT_EQ(db.total_count(), db.files.size() + db.dirs.size());
}

}  // namespace norvex::testing
