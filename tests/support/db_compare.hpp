// Compares two databases through the read interface, record by record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "db/db.hpp"

namespace norvex::testing {

// Checks that two databases match entry by entry. same_entry compares the fixed fields;
// expect_same_database first requires equal lengths, so one loop bound is valid for both, then
// compares entries at equal indexes with their names, paths and lookups. Order therefore matters:
// the same entries stored in another order do not match.
inline bool same_entry(const CompactEntry& a, const CompactEntry& b) {
    return a.frn == b.frn && a.parent_frn == b.parent_frn && a.name_offset == b.name_offset &&
           a.lower_offset == b.lower_offset && a.name_len == b.name_len && a.lower_len == b.lower_len &&
           a.flags == b.flags;
}

inline void expect_same_database(const SearchDatabase& expected, const SearchDatabase& actual) {
    // A fatal assertion returns from this helper only; a caller that must stop too has to test
    // HasFatalFailure().
    ASSERT_EQ(expected.file_len(), actual.file_len());
    ASSERT_EQ(expected.dir_len(), actual.dir_len());
    EXPECT_EQ(expected.total_count(), actual.total_count());
    EXPECT_EQ(expected.file_count(), actual.file_count());
    EXPECT_EQ(expected.dir_count(), actual.dir_count());
    for (uint64_t i = 0; i < expected.file_len(); ++i) {
        const CompactEntry e = expected.file_entry(i), a = actual.file_entry(i);
        ASSERT_TRUE(same_entry(e, a)) << "file " << i;
        EXPECT_EQ(expected.name(e), actual.name(a));
        EXPECT_EQ(expected.name_lower(e), actual.name_lower(a));
        EXPECT_EQ(expected.parent_dir_path_lower(e.parent_frn), actual.parent_dir_path_lower(a.parent_frn));
    }
    for (uint64_t i = 0; i < expected.dir_len(); ++i) {
        const CompactEntry e = expected.dir_entry(i), a = actual.dir_entry(i);
        ASSERT_TRUE(same_entry(e, a)) << "directory " << i;
        EXPECT_EQ(expected.name(e), actual.name(a));
        EXPECT_EQ(expected.dir_path_lower_at(static_cast<uint32_t>(i)), actual.dir_path_lower_at(static_cast<uint32_t>(i)));
        // Both lookups must agree with each other; the answer is not required to be i.
        EXPECT_EQ(expected.dir_index_by_frn(e.frn), actual.dir_index_by_frn(a.frn));
    }
}

}  // namespace norvex::testing
