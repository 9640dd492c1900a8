/*
 * These tests run the walker over real scratch directory trees and check the database it builds,
 * its printed progress and its error texts. A typical test creates files with make_tree, runs the
 * walker silently through walk, then has by_path rebuild relative paths from the parent numbers,
 * so a wrong parent link shows up as a wrong path. Failing directory reads are injected with a
 * fault hook, which lasts until the end of its scope. The last tests check the name and path rules
 * directly, without touching the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.hpp"
#include "platform/macos/walker.hpp"
#include "support/output_pattern.hpp"
#include "support/walk_structure.hpp"
#include "support/scratch_dir.hpp"
#include "support/special_files.hpp"
#include "sys/fault.hpp"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::expect_walk_structure;

// Answers with no preferred languages and no converted strings file, so display names in these
// tests cannot come from the machine's language settings or an outside converter.
class NoTools final : public SystemTools {
public:
    std::string preferred_languages() const override { return {}; }
    std::optional<std::string> strings_file_as_plist(const std::string&) const override { return std::nullopt; }
};

// It holds no state, so the concurrent walks further down can share it between threads.
const NoTools kNoTools;

// Creates each path under root: a trailing '/' makes a directory, anything else an empty file.
void make_tree(const ScratchDir& root, const std::vector<std::string>& paths) {
    // A file needs no earlier entry for its directory: "a/b/c/deep.txt" may come first in a fresh
    // root, as root.write is relied on to create the missing parents.
    for (const std::string& p : paths) {
        if (p.ends_with('/')) fs::create_directories(root / p);
        else root.write(p, "");
    }
}

// Captures standard output so the progress lines stay out of the test log. Googletest allows one
// stdout capture at a time, so tests that check the output, or walk on several threads, call
// walk_and_build_db directly.
Result<MftDatabase> walk(const std::string& root, std::vector<std::string> excludes = {}) {
    ::testing::internal::CaptureStdout();
    auto db = walk_and_build_db(root, std::move(excludes), kNoTools);
    ::testing::internal::GetCapturedStdout();
    return db;
}

// Keeps a copy of the entry together with the array it came from, dirs or files. The name is not
// in here, so reading it still needs the database.
struct Found {
    bool is_dir;
    CompactEntry entry;
};

std::string name_of(const MftDatabase& db, const CompactEntry& e) { return std::string(db.name(e)); }

// Every entry under its path relative to the root ("" for the root; directories end with '/').
std::map<std::string, Found> by_path(const MftDatabase& db) {
    // The root is always dirs[0] and gets the empty path. at(0) throws when there is no directory
    // at all, which also keeps the dirs[0] on the next line in range.
    std::map<uint64_t, std::string> dir_paths{{db.dirs.at(0).frn, ""}};
    std::map<std::string, Found> out{{"", {true, db.dirs[0]}}};
    // Builds a path from the parent's finished path: "c" under "a/b/" becomes "a/b/c/" for a
    // directory and "a/b/c" for a file. Directories are then stored under their number for their
    // own children.
    auto place = [&](const CompactEntry& e, bool is_dir) {
        const auto parent = dir_paths.find(e.parent_frn);
        EXPECT_NE(parent, dir_paths.end()) << "parent of " << name_of(db, e) << " was not seen before it";
        // EXPECT_NE only records the failure and carries on, so this return is what prevents
        // reading through the end iterator. The entry is left out of the map.
        if (parent == dir_paths.end()) return;
        const std::string path = parent->second + name_of(db, e) + (is_dir ? "/" : "");
        // emplace refuses a path already present, so an entry listed twice fails here. A file and
        // a directory of the same name do not clash, because the directory's key ends with '/'.
        EXPECT_TRUE(out.emplace(path, Found{is_dir, e}).second) << "duplicate " << path;
        if (is_dir) dir_paths[e.frn] = path;
    };
    // Numbers follow pre-order, so sorting by number meets every parent before its children.
    std::vector<std::pair<CompactEntry, bool>> all;
    // Starts at 1 because the root was placed above.
    for (size_t i = 1; i < db.dirs.size(); ++i) all.emplace_back(db.dirs[i], true);
    for (const CompactEntry& e : db.files) all.emplace_back(e, false);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.frn < b.first.frn; });
    for (const auto& [e, is_dir] : all) place(e, is_dir);
    return out;
}

// Drops the root's empty path, so expected sets name just what lies below the root.
std::set<std::string> paths_of(const MftDatabase& db) {
    std::set<std::string> out;
    for (const auto& [path, found] : by_path(db))
        if (!path.empty()) out.insert(path);
    return out;
}

TEST(Walker, lists_the_whole_tree_in_pre_order_with_parents) {
    ScratchDir root;
    make_tree(root, {"a/b/c/deep.txt", "a/b/file.txt", "a/z/", "top.txt", "x/y.txt", ".hidden/h.txt", "empty/"});
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    expect_walk_structure(*db);
    // Directories that appear only as part of a file's path, such as "x/", are expected as entries
    // of their own.
    EXPECT_EQ(paths_of(*db), (std::set<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/deep.txt", "a/b/file.txt", "a/z/",
                                                    "top.txt", "x/", "x/y.txt", ".hidden/", ".hidden/h.txt", "empty/"}));
    EXPECT_EQ(name_of(*db, db->dirs[0]), root.path());
    const auto found = by_path(*db);
    EXPECT_EQ(db->dir_path_lower_at(*db->dir_index_by_frn(found.at("a/b/c/").entry.frn)), unicode::ascii_lower(root.path()) + "/a/b/c");
    // For a file the path is looked up through its parent's number. top.txt lies directly in the
    // root, so the result is the root's path with no slash after it.
    EXPECT_EQ(db->parent_dir_path_lower(found.at("top.txt").entry.parent_frn), unicode::ascii_lower(root.path()));
}

TEST(Walker, empty_root_is_one_directory) {
    ScratchDir root;
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db->dirs.size(), 1u);
    EXPECT_TRUE(db->files.empty());
    // The root itself counts as an entry: one directory and no files give 1.
    EXPECT_EQ(db->total_count(), 1u);
}

TEST(Walker, root_with_trailing_slash_keeps_it_in_name_and_paths) {
    ScratchDir root;
    make_tree(root, {"Documents/"});
    auto db = walk(root.path() + "/");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(name_of(*db, db->dirs[0]), root.path() + "/");
    EXPECT_EQ(db->dir_path_lower_at(0), unicode::ascii_lower(root.path()) + "/");
    // The separator is added even after a name that already ends in one, so a root of "/r/" gives
    // "/r//documents".
    EXPECT_EQ(db->dir_path_lower_at(1), unicode::ascii_lower(root.path()) + "//documents");
}

TEST(Walker, file_system_root_has_an_empty_name_and_path) {
    // Hands build_database a made-up listing, so the result does not depend on what the machine's
    // real root contains.
    ListedTree tree;
    tree.root = "/";
    // The item covers the 12 bytes of "Applications" in names, from position 0. The two must be
    // changed together.
    const sys::DirListing::Item items[] = {{0, 12, sys::EntryKind::directory}};
    tree.top.names = "Applications";
    tree.top.items = items;
    auto db = build_database(std::move(tree));
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db->name(db->dirs[0]), "");
    EXPECT_EQ(db->dir_path_lower_at(0), "");
    // An empty root path adds no separator, so this is "applications" and not "/applications".
    EXPECT_EQ(db->dir_path_lower_at(1), "applications");
}

TEST(Walker, skips_symlinks_but_follows_a_symlinked_root) {
    ScratchDir root;
    make_tree(root, {"real/inner/f.txt", "real/g.txt"});
    fs::create_directory_symlink(root / "real/inner", root / "real/link-dir");
    fs::create_symlink(root / "real/g.txt", root / "real/link-file");
    fs::create_symlink(root / "missing", root / "real/dangling");
    fs::create_directory_symlink(root / "real", root / "via-link");

    auto db = walk(root / "via-link");
    ASSERT_TRUE(db.ok()) << db.error();
    // None of the three links below the root appears, whether it points to a directory, a file or
    // nothing. inner/f.txt is therefore found once, through its real directory.
    EXPECT_EQ(paths_of(*db), (std::set<std::string>{"inner/", "inner/f.txt", "g.txt"}));
    // The root keeps the path it was given, not the path of the link's target.
    EXPECT_EQ(name_of(*db, db->dirs[0]), root / "via-link");
}

TEST(Walker, excluded_and_bundle_directories_are_listed_but_not_read) {
    ScratchDir root;
    // Covers the near misses too: excludes and bundle suffixes match by exact case, so
    // Node_Modules and Thing.App are read, and they concern directories, so the files
    // lib/node_modules and Bar.app are listed as usual. A directory named just ".app" counts as a
    // bundle.
    make_tree(root, {"node_modules/pkg/index.js", "Node_Modules/keep.js", "lib/node_modules", "Foo.app/Contents/Info.plist",
                     "Kit.framework/Headers/kit.h", "Ext.appex/x", "Bar.app", "Thing.App/inside.txt", ".app/y"});
    auto db = walk(root.path(), {"node_modules"});
    ASSERT_TRUE(db.ok()) << db.error();
    expect_walk_structure(*db);
    EXPECT_EQ(paths_of(*db),
              (std::set<std::string>{"node_modules/", "Node_Modules/", "Node_Modules/keep.js", "lib/", "lib/node_modules",
                                     "Foo.app/", "Kit.framework/", "Ext.appex/", "Bar.app", "Thing.App/",
                                     "Thing.App/inside.txt", ".app/"}));
}

TEST(Walker, reads_directories_down_to_depth_255) {
    ScratchDir root;
    std::string chain;
    // 300 levels go well past the limit, so the listing ends because of the walker's depth rule
    // and not because the tree runs out.
    for (int i = 0; i < 300; ++i) chain += "d/";
    fs::create_directories(root / chain);
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    // The root plus the directories at depths 1 to 256; the one at 256 is listed but not read.
    EXPECT_EQ(db->dirs.size(), 257u);
    // Numbers start at 1 with the root. With no files in between, the last of 257 directories has
    // number 257.
    EXPECT_EQ(db->dirs.back().frn, 257u);
}

TEST(Walker, reads_a_tree_whose_paths_pass_the_system_path_limit) {
    ScratchDir root;
    const std::string name(200, 'n');
    constexpr int kDepth = 30;  // paths of more than 6,000 bytes
    // Each level adds 201 bytes, 6,030 in all, too long to pass to the system as one path. The
    // chain therefore has its own helpers for creating and removing it.
    ASSERT_TRUE(testing::make_deep_chain(root.path(), name, kDepth, "bottom.txt"));
    auto db = walk(root.path());
    // Removed before the result is checked, because a failing ASSERT returns from the test at once
    // and would leave the chain behind.
    testing::remove_deep_chain(root.path(), name, kDepth, "bottom.txt");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db->dirs.size(), kDepth + 1u);
    std::string bottom;
    for (int level = 0; level < kDepth; ++level) bottom += name + "/";
    EXPECT_TRUE(paths_of(*db).contains(bottom + "bottom.txt"));
}

TEST(Walker, skips_names_that_are_not_utf8) {
    ScratchDir root;
    // \xFF can never occur in UTF-8, and \xC3 must be followed by a continuation byte, which \x28
    // is not. Skipping the bad directory also loses the file inside it, while the valid \xC3\xA9
    // (é) is kept.
    make_tree(root, {"ok.txt", "bad\xFF.txt", "bad\xC3\x28/inside.txt", "caf\xC3\xA9/inside.txt"});
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(paths_of(*db), (std::set<std::string>{"ok.txt", "caf\xC3\xA9/", "caf\xC3\xA9/inside.txt"}));
}

TEST(Walker, root_errors) {
    ScratchDir root;
    make_tree(root, {"file.txt"});
    for (const std::string& bad : {root / "file.txt", root / "missing"}) {
        ::testing::internal::CaptureStdout();
        auto db = walk_and_build_db(bad, {}, kNoTools);
        // A root that is not a directory is rejected before the first progress line is printed.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error(), "root path is not a directory: " + bad);
    }

    // Here the root is a real directory, so it passes the first check and the start line is
    // printed. Only then does listing it fail, and the text returned by the hook ends up behind
    // the walker's own prefix.
    const sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::list_directory && site.path == root.path()) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    ::testing::internal::CaptureStdout();
    auto db = walk_and_build_db(root.path(), {}, kNoTools);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "开始遍历文件系统: " + root.path() + " ...\n");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "cannot read root dir: Permission denied (os error 13)");
}

TEST(Walker, unreadable_directory_below_the_root_has_no_entries) {
    ScratchDir root;
    make_tree(root, {"locked/secret.txt", "open/visible.txt"});
    const std::string locked = root / "locked";
    // Injecting the error works for any user, whereas real permission bits would not stop a test
    // run with root rights.
    const sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::list_directory && site.path == locked) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    // The walk still succeeds: the directory itself is listed by its parent, and just its contents
    // are absent.
    EXPECT_EQ(paths_of(*db), (std::set<std::string>{"locked/", "open/", "open/visible.txt"}));
}

TEST(Walker, lower_case_names_follow_the_walker_rules) {
    ScratchDir root;
    make_tree(root, {"\xC3\x84.txt", "MiXeD.TXT", "Foo.app/", "Bar.app", "Plain/"});
    root.write("Shout.app/Contents/Info.plist", "{ CFBundleName = \"\xC3\x84PFEL \xCE\xA3\xCE\xA9\"; }");
    std::string long_name;
    // 80,000 bytes in all, more than a stored name can take, which forces the cut checked below.
    for (int i = 0; i < 40000; ++i) long_name += "\xC3\x89";  // É, lowered to é: two bytes each
    root.write("Long.app/Contents/Info.plist", "{ CFBundleName = \"" + long_name + "\"; }");

    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    const auto found = by_path(*db);
    auto lower = [&](const std::string& path) { return std::string(db->name_lower(found.at(path).entry)); };
    // File names have just their ASCII letters lowered, so Ä stays as it is.
    EXPECT_EQ(lower("\xC3\x84.txt"), "\xC3\x84.txt");
    EXPECT_EQ(lower("MiXeD.TXT"), "mixed.txt");
    EXPECT_EQ(lower("Bar.app"), "bar.app");
    // The literal is split because a hex escape takes every hex digit that follows: written
    // together, the 'f' of foo would become part of the escape.
    EXPECT_EQ(lower("Foo.app/"), "\x01" "foo.app");
    EXPECT_EQ(lower("Plain/"), "plain");
    // Unlike file names, the display name is lowered beyond ASCII: Ä becomes ä and ΣΩ becomes σω.
    EXPECT_EQ(lower("Shout.app/"), "\x01shout.app \xC3\xA4pfel \xCF\x83\xCF\x89");
    EXPECT_EQ(db->dir_path_lower_at(*db->dir_index_by_frn(found.at("Shout.app/").entry.frn)),
              unicode::ascii_lower(root.path()) + "/\x01shout.app \xC3\xA4pfel \xCF\x83\xCF\x89");

    // 10 bytes of mark, name and blank leave 65,525 for the display name: cut to 65,524, a whole é.
    const std::string long_lower = lower("Long.app/");
    EXPECT_EQ(long_lower.size(), 65534u);
    EXPECT_TRUE(long_lower.starts_with("\x01long.app \xC3\xA9"));
    EXPECT_TRUE(unicode::is_valid_utf8(long_lower));
}

TEST(Walker, bundles_carry_their_mark_and_display_name_from_every_plist_form) {
    auto db = walk(std::string(NORVEX_FIXTURES_DIR) + "/macos/apps");
    ASSERT_TRUE(db.ok()) << db.error();
    std::map<std::string, std::string> lower;
    for (const auto& [path, found] : by_path(*db))
        if (!path.empty()) lower[path] = std::string(db->name_lower(found.entry));
    // Without a usable display name the entry ends after the bundle's name, with no blank behind
    // it. Comparing the whole map also catches a missing bundle, or one whose contents were read.
    EXPECT_EQ(lower, (std::map<std::string, std::string>{{"Ascii.app/", "\x01" "ascii.app ascii \"quoted\" name"},
                                                         {"Binary.app/", "\x01" "binary.app binary display"},
                                                         {"Broken.app/", "\x01" "broken.app"},
                                                         {"Localized.app/", "\x01" "localized.app"},
                                                         {"NotAString.app/", "\x01" "notastring.app"},
                                                         {"Plain.app/", "\x01" "plain.app"},
                                                         {"Stem.app/", "\x01" "stem.app"},
                                                         {"Xml.app/", "\x01" "xml.app xml & friends"}}));
}

TEST(Walker, bundles_in_different_directories_keep_their_own_display_names) {
    ScratchDir root;
    const std::vector<std::pair<std::string, std::string>> bundles = {
        {"One.app", "First"}, {"a/Two.app", "Second"}, {"a/b/Three.app", "Third"}, {"c/Four.app", "Fourth"}};
    // The bundles sit at different depths, with plain directories and files added around them
    // below, so a display name attached to the wrong entry gives a mismatch.
    for (const auto& [dir, display] : bundles)
        root.write(dir + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>" +
                                                     display + "</string></dict></plist>");
    make_tree(root, {"a/b/c/d/", "c/e.txt", "z.txt"});
    auto db = walk(root.path());
    ASSERT_TRUE(db.ok()) << db.error();
    expect_walk_structure(*db);
    const auto found = by_path(*db);
    EXPECT_EQ(db->name_lower(found.at("One.app/").entry), "\x01" "one.app first");
    EXPECT_EQ(db->name_lower(found.at("a/Two.app/").entry), "\x01" "two.app second");
    EXPECT_EQ(db->name_lower(found.at("a/b/Three.app/").entry), "\x01" "three.app third");
    EXPECT_EQ(db->name_lower(found.at("c/Four.app/").entry), "\x01" "four.app fourth");
    // The path is made from the lowered directory names, so mark and display name are part of the
    // last component.
    EXPECT_EQ(db->dir_path_lower_at(*db->dir_index_by_frn(found.at("a/b/Three.app/").entry.frn)),
              unicode::ascii_lower(root.path()) + "/a/b/\x01" "three.app third");
}

TEST(Walker, prints_its_progress) {
    ScratchDir root;
    // Three files, a/ and a/b/ make the 5 entries of the walk's line. The final line adds the
    // root, giving 6: 3 files and 3 directories.
    make_tree(root, {"a/one.txt", "a/b/", "two.txt", "three.txt"});
    ::testing::internal::CaptureStdout();
    auto db = walk_and_build_db(root.path(), {}, kNoTools);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db.ok()) << db.error();
    // Times and sizes differ from run to run, so they are written as patterns, while the counts
    // must match exactly.
    const std::string expected = "开始遍历文件系统: " + root.path() +
                                 " ...\n"
                                 "文件系统遍历完成: *.##s, 5 条目\n"
                                 "构建数据库...\n"
                                 "预计算小写文件名...\n"
                                 "预构建目录小写路径...\n"
                                 "数据库构建完成: *.##ms, arena *.#MB\n"
                                 "macOS 索引完成: *.##s, 6 条 (3 文件, 3 目录)\n";
    EXPECT_TRUE(norvex::testing::matches_output(out, expected)) << out;
    EXPECT_GT(db->elapsed_secs(), 0.0);
}

TEST(Walker, concurrent_walks_each_get_their_own_numbers_and_parents) {
    constexpr int kWalks = 4;
    std::vector<std::unique_ptr<ScratchDir>> roots;
    std::vector<std::set<std::string>> expected(kWalks);
    for (int w = 0; w < kWalks; ++w) {
        roots.push_back(std::make_unique<ScratchDir>());
        for (int d = 0; d < 20; ++d) {
            // The walk's number is part of the name, so an entry that strayed in from another walk
            // cannot pass for one of its own.
            const std::string dir = "w" + std::to_string(w) + "d" + std::to_string(d) + "/";
            make_tree(*roots.back(), {dir + "sub/f" + std::to_string(d)});
            expected[w].insert({dir, dir + "sub/", dir + "sub/f" + std::to_string(d)});
        }
    }
    ::testing::internal::CaptureStdout();
    // A slot that no thread fills keeps this error and fails the check with "not run".
    std::vector<Result<MftDatabase>> results(kWalks, make_error("not run"));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        // w is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes to its own slot, and the vector is not resized, so no lock is needed.
        for (int w = 0; w < kWalks; ++w)
            threads.emplace_back([&, w] { results[w] = walk_and_build_db(roots[w]->path(), {}, kNoTools); });
        // The results may be read only after all threads have been joined.
        for (auto& t : threads) t.join();
        for (int w = 0; w < kWalks; ++w) {
            ASSERT_TRUE(results[w].ok()) << results[w].error();
            expect_walk_structure(*results[w]);
            EXPECT_EQ(paths_of(*results[w]), expected[w]);
        }
    }
    ::testing::internal::GetCapturedStdout();
}

TEST(Walker, should_ignore_tests_text_prefixes) {
    // The rule compares text, not path components, so "/System/Volumes/Database" matches through
    // "/System/Volumes/Data". Case and the single leading slash count, and a path that is not
    // valid UTF-8 is not ignored even when its start matches.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/System/Volumes/Data", true},  {"/System/Volumes/Data/Users", true}, {"/System/Volumes/Database", true},
        {"/System/Volumes/VM", true},    {"/System/Volumes/Preboot", true},    {"/System/Volumes/Recovery", true},
        {"/private/var/vm", true},       {"/private/var/vmx", true},           {"/.Spotlight-V100", true},
        {"/.fseventsd", true},           {"/System/Volumes", false},           {"/System", false},
        {"/private/var/v", false},       {"System/Volumes/Data", false},       {"//System/Volumes/Data", false},
        {"/system/volumes/data", false}, {"/System/Volumes/Data\xFF", false},
    };
    for (const auto& [path, ignored] : cases) EXPECT_EQ(should_ignore(path), ignored) << path;
}

// IgnoreScope takes the directory once and then judges single names, and must agree with
// should_ignore on the joined text. All 130 pairs are tried, including a base that is itself
// ignored, an empty one, and "/System/Vol" with "umes", where the name completes a component.
TEST(Walker, ignore_scope_agrees_with_should_ignore) {
    const std::vector<std::string> bases = {"/", "/System/", "/System/Volumes/", "/System/Volumes/Data/", "/System/Vol",
                                            "/private/var/", "/private/", "/tmp/", "relative/", ""};
    const std::vector<std::string> names = {"System", "Volumes", "Data", "Database", "VM", ".Spotlight-V100",
                                            ".fseventsd", "vm", "vmx", "var", "umes", "x", "private"};
    for (const std::string& base : bases)
        for (const std::string& name : names)
            EXPECT_EQ(IgnoreScope(base).ignores(name), should_ignore(base + name)) << base << name;
}

TEST(Walker, bundle_suffixes_are_case_sensitive) {
    // The dot is part of the suffix and the suffix must end the name: "app" and "A.apps" fail,
    // while ".app" passes with nothing before it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {".app", true},        {"A.app", true},       {"A.framework", true}, {"A.bundle", true},     {"A.plugin", true},
        {"A.kext", true},      {"A.xpc", true},       {"A.appex", true},     {"A.metal", true},      {"A.metalfe", true},
        {"A.gpuarchiver", true}, {"app", false},      {"A.App", false},      {"A.apps", false},      {"xpc", false},
    };
    for (const auto& [name, bundle] : cases) EXPECT_EQ(is_bundle_dir(name), bundle) << name;
}

}  // namespace
}  // namespace norvex
