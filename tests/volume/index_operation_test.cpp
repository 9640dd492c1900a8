/*
 * Builds small file trees and compares their content digests: a change of entry numbers must leave
 * the digest alone, a change of name, place or kind must not.
 */
#include "volume/index_operation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_db.hpp"

namespace norvex {
namespace {

using testing::make_db;

TEST(ContentDigest, follows_names_and_structure_but_not_entry_numbers) {
    // Each row gives entry number, parent's number, name and whether it is a directory; parent 0
    // marks the root.
    const std::string base = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "b.txt", false}}, '/'));
    // The same tree, but sub (9) now comes after a.txt (8), so number order must not count either.
    const std::string renumbered = content_digest(*make_db(
        {{7, 0, "/r", true}, {9, 7, "sub", true}, {8, 7, "a.txt", false}, {5, 9, "b.txt", false}}, '/'));
    const std::string renamed = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "c.txt", false}}, '/'));
    const std::string moved = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 1, "b.txt", false}}, '/'));
    const std::string file_made_dir = content_digest(*make_db(
        {{1, 0, "/r", true}, {2, 1, "sub", true}, {3, 1, "a.txt", false}, {4, 2, "b.txt", true}}, '/'));
    EXPECT_EQ(base, renumbered);
    EXPECT_NE(base, renamed);
    EXPECT_NE(base, moved);
    EXPECT_NE(base, file_made_dir);
}

}  // namespace
}  // namespace norvex
