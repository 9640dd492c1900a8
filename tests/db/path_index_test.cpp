/*
 * Checks how names are lowered into a shared arena and how directory paths are built from parent
 * numbers. Both results are spans, an offset and a length of at most 65,535, into a growing byte
 * arena, so the tests look at the arena as well as at the text a span yields. The directory cases
 * go through make_db and read the paths back by index; they cover roots, missing parents, cycles
 * and paths too long for their length field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/path_index.hpp"
#include "support/test_db.hpp"

namespace norvex {
namespace {

std::string lower_of(std::string_view name) {
    // The arena already holds one byte, so the name must be appended behind it and its offset be
    // 1; with an empty arena a function that overwrote or ignored earlier bytes would pass.
    std::vector<char> arena{'x'};
    auto span = push_lower_name(name, arena);
    EXPECT_TRUE(span.ok());
    EXPECT_EQ(span->offset, 1u);
    return std::string(arena.begin() + 1, arena.end());
}

TEST(PushLowerName, lowers_ascii_and_unicode_per_code_point) {
    struct Case {
        std::string name, lower;
    } cases[] = {
        {"ABC", "abc"},
        {"Mixed_Case-1.TXT", "mixed_case-1.txt"},
        {"\xC3\x84" "BC", "\xC3\xA4" "bc"},            // U+00C4 takes the Unicode path
        {"\xC4\xB0", "i\xCC\x87"},                      // U+0130 -> U+0069 U+0307
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},       // final capital sigma -> U+03C3, no context
        {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},             // invalid byte -> U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(lower_of(c.name), c.lower) << c.name;
}

// The bytes are all kept while the length stops at 65,535, so code that steps through the arena by
// adding lengths would lose its place after such a name.
TEST(PushLowerName, keeps_long_names_whole_but_saturates_length) {
    std::vector<char> arena;
    auto span = push_lower_name(std::string(70000, 'A'), arena);
    ASSERT_TRUE(span.ok());
    EXPECT_EQ(span->length, 65535);
    EXPECT_EQ(arena.size(), 70000u);
}

std::vector<std::string> paths_of(const std::vector<testing::TestEntry>& dirs, char sep = '\\') {
    auto db = testing::make_db(dirs, sep);
    std::vector<std::string> out;
    // Read in index order, which is the order of the input and not that of the tree, as the child
    // listed before its parent shows.
    for (uint32_t i = 0; i < db->dir_len(); ++i) out.emplace_back(db->dir_path_lower_at(i));
    return out;
}

TEST(DirPathIndex, builds_paths_from_roots_and_orphans) {
    using V = std::vector<std::string>;
    // A root named "." or with an empty name gives an empty path, and its children get no leading
    // separator. In the cycle, resolving a leads to b, whose parent a is already being resolved; b
    // therefore starts the path, giving b and b\a.
    struct Case {
        const char* what;
        std::vector<testing::TestEntry> dirs;
        V paths;
        char sep = '\\';
    } cases[] = {
        {"ntfs root and children", {{5, 5, ".", true}, {10, 5, "Windows", true}, {11, 10, "System32", true}},
         V{"", "windows", "windows\\system32"}},
        {"child listed before parent", {{11, 10, "B", true}, {10, 1, "A", true}}, V{"a\\b", "a"}},
        {"macos absolute root entry", {{1, 0, "/Users/Alice", true}, {2, 1, "Documents", true}},
         V{"/users/alice", "/users/alice/documents"}, '/'},
        {"empty root name", {{1, 0, "", true}, {2, 1, "Applications", true}}, V{"", "applications"}, '/'},
        {"parent is a file or nothing", {{2, 99, "Lost", true}, {3, 2, "Kid", true}}, V{"lost", "lost\\kid"}},
        {"own parent", {{7, 7, "Self", true}}, V{"self"}},
        {"two-directory cycle", {{1, 2, "a", true}, {2, 1, "b", true}}, V{"b\\a", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths_of(c.dirs, c.sep), c.paths) << c.what;
}

// The lone root still has an index entry, of length 0, although nothing is stored for it.
TEST(DirPathIndex, lone_dot_root_and_empty_input) {
    auto db = testing::make_db({{5, 5, ".", true}}, '\\');
    ASSERT_EQ(db->dir_path_index.size(), 1u);
    EXPECT_EQ(db->dir_path_index[0].offset, 0u);
    EXPECT_EQ(db->dir_path_index[0].length, 0u);
    EXPECT_TRUE(db->dir_path_arena.empty());

    auto empty = build_dir_path_index({}, FrnMap{}, {}, '/');
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->arena.empty());
    EXPECT_TRUE(empty->index.empty());
}

TEST(DirPathIndex, long_paths_saturate_and_children_copy_the_addressed_prefix) {
    const std::string long_name(40000, 'x');
    auto db = testing::make_db({{1, 0, long_name, true}, {2, 1, long_name, true}, {3, 2, "c", true}}, '/');
    // The second path has 40,000 + 1 + 40,000 = 80,001 bytes in the arena, of which the index can
    // address 65,535.
    EXPECT_EQ(db->dir_path_index[1].length, 65535);
    // The grandchild's prefix is the first 65,535 bytes of its parent's (longer) path.
    const std::string_view grandchild = db->dir_path_lower_at(2);
    EXPECT_EQ(grandchild.size(), 65535u);
    // The last path runs to the end of the arena: 65,535 bytes of prefix plus "/c" make 65,537, so
    // its own last two bytes lie beyond its saturated length.
    EXPECT_EQ(db->dir_path_arena.size() - db->dir_path_index[2].offset, 65535u + 2);
}

}  // namespace
}  // namespace norvex
