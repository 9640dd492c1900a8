/*
 * Builds real directory trees in a scratch directory, maps it to drive T: and checks the database
 * that walk_volume_and_build_db makes of them. make_tree creates the files, DriveT holds the
 * directory and its mapping, and walk returns the result with the captured output. Fault and file
 * system type hooks stand in for failures and mounts that the scratch tree cannot have. Results
 * are compared mostly as sets of path and kind, so the order in which the system lists a directory
 * does not matter. The last test compares the walk with enumerate_mft over the same tree.
 */
#include "volume/walk_fallback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/db_paths.hpp"
#include "support/output_pattern.hpp"
#include "support/scratch_dir.hpp"
#include "support/synthetic_volume.hpp"
#include "support/walk_structure.hpp"
#include "sys/dir_listing.hpp"
#include "sys/drive_path.hpp"
#include "sys/fault.hpp"
#include "volume/mft.hpp"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::EntryPaths;
using testing::ScratchDir;

// Creates each path under root: a trailing '/' makes a directory, anything else an empty file.
void make_tree(const ScratchDir& root, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        // A file needs no entry for its parents: "data/Logs/today.log" alone brings data and Logs
        // with it. Directories are listed for themselves when they are to stay empty.
        if (p.ends_with('/')) fs::create_directories(root / p);
        else root.write(p, "");
    }
}

struct Walked {
    Result<MftDatabase> db;
    std::string out;
};

// The capture ends before the result is handed back, so a failed assertion in the caller cannot
// leave it open. excludes holds bare directory names, not paths.
Walked walk(const std::string& root, std::vector<std::string> excludes = {}) {
    ::testing::internal::CaptureStdout();
    auto db = walk_volume_and_build_db(root, std::move(excludes));
    return {std::move(db), ::testing::internal::GetCapturedStdout()};
}

// A scratch directory standing in for drive T:.
struct DriveT {
    // Declared before the mapping, which is built from its path and, being destroyed first, never
    // points to a removed directory.
    ScratchDir dir;
    sys::ScopedDriveMapping mapping{'T', dir.path()};
};

// A letter, a colon and nothing but separators is a whole drive and gives an empty name. "1:\" is
// no drive because 1 is not a letter, so it just loses its separator; "D:data" keeps its prefix
// because a name follows the colon.
TEST(WalkFallback, root_names_of_whole_drives_are_empty_and_other_roots_lose_trailing_separators) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"C:", ""},          {"C:\\", ""},           {"c:/", ""},           {"D:\\/\\", ""},
        {"D:\\data\\", "D:\\data"}, {"D:\\data", "D:\\data"}, {"D:data/\\", "D:data"}, {"\\\\", ""},
        {"1:\\", "1:"},      {"relative\\dir\\", "relative\\dir"},
    };
    for (const auto& [root, name] : cases) EXPECT_EQ(walk_root_name(root), name) << root;
}

TEST(WalkFallback, a_whole_drive_gives_children_paths_of_their_own_names) {
    DriveT t;
    make_tree(t.dir, {"Windows/System32/notepad.exe", "Users/", "README.txt"});
    const Walked run = walk("T:\\");
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    const MftDatabase& db = *run.db;
    testing::expect_walk_structure(db);
    // The root is an entry with an empty name, which is why the paths below it start without
    // "T:\".
    EXPECT_EQ(db.name(db.dirs[0]), "");
    EXPECT_EQ(testing::entry_paths(db), (EntryPaths{{"Windows", true},
                                                    {"Windows\\System32", true},
                                                    {"Windows\\System32\\notepad.exe", false},
                                                    {"Users", true},
                                                    {"README.txt", false}}));
    std::set<std::string_view> dir_paths;
    for (uint32_t i = 0; i < db.dirs.size(); ++i) dir_paths.insert(db.dir_path_lower_at(i));
    EXPECT_EQ(dir_paths, (std::set<std::string_view>{"", "windows", "windows\\system32", "users"}));

    std::istringstream out(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // The two counts differ by the root: the walk reports the 5 entries it found, and the final
    // line adds the root as a directory, giving 6 with 2 files and 4 directories.
    const std::vector<std::string> expected = {
        "开始遍历文件系统: T:\\ ...", "文件系统遍历完成: *.##s, 5 条目", "构建数据库...", "预计算小写文件名...",
        "预构建目录小写路径...", "数据库构建完成: *.##ms, arena *.#MB", "Windows 索引完成: *.##s, 6 条 (2 文件, 4 目录)",
    };
    ASSERT_EQ(lines.size(), expected.size()) << run.out;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(testing::matches_output(lines[i], expected[i])) << lines[i];
}

TEST(WalkFallback, a_directory_root_keeps_its_name_in_every_path) {
    DriveT t;
    make_tree(t.dir, {"data/Logs/today.log"});
    const Walked run = walk("T:\\data\\");
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    const MftDatabase& db = *run.db;
    ASSERT_EQ(db.dirs.size(), 2u);
    // Unlike a whole drive, the root keeps its full spelling without the trailing separator as its
    // name, and so stands at the front of the paths below it.
    EXPECT_EQ(db.name(db.dirs[0]), "T:\\data");
    EXPECT_EQ(db.dir_path_lower_at(0), "t:\\data");
    EXPECT_EQ(db.dir_path_lower_at(1), "t:\\data\\logs");
    EXPECT_EQ(db.name_lower(db.files.at(0)), "today.log");
}

TEST(WalkFallback, skips_links_and_names_that_are_not_utf8_and_reads_no_excluded_directory) {
    DriveT t;
    std::vector<std::string> tree = {"real/inner.txt", "Node_Modules/dep.js", "CAFÉ/in.txt", "ok.txt"};
    // Only ASCII letters fold: CAFÉ is not café and is read.
    EntryPaths expected = {{"real", true}, {"real\\inner.txt", false}, {"Node_Modules", true},
                           {"CAFÉ", true}, {"CAFÉ\\in.txt", false},    {"ok.txt", false}};
#ifdef _WIN32
    // Windows names ignore case, and Wine makes neither links nor names that are not UTF-16: the tree
    // holds no such entries there.
    const bool exotic = false;
#else
    const bool exotic = true;
#endif
    if (exotic) {
        // NODE_MODULES is a file here, so the exclusion by name does not touch it. The directory
        // café matches an exclusion and stays as an entry without in.txt. The two names with
        // broken UTF-8 must vanish, the directory along with its contents.
        tree.insert(tree.end(), {"NODE_MODULES", "café/in.txt", "bad\xFF.txt", "bad\xC3\x28/inside.txt"});
        expected.insert({{"NODE_MODULES", false}, {"café", true}});
    }
    make_tree(t.dir, tree);
    if (exotic) {
        // Made after the tree, since the targets must exist. Neither link is in expected, so a
        // walk that listed or followed one would give extra entries.
        fs::create_directory_symlink(t.dir / "real", t.dir / "link-dir");
        fs::create_symlink(t.dir / "ok.txt", t.dir / "link-file");
    }
    // Node_Modules matches in spite of its capitals: it is listed, but dep.js below it is not.
    const Walked run = walk("T:\\", {"node_modules", "café"});
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    EXPECT_EQ(testing::entry_paths(*run.db), expected);
}

// What the system would say of mounts below a drive root, without mounting anything: the kernel's
// interfaces stay entries but are not read; an ordinary file system below the root is read, and so is a root
// that lies on a kernel interface itself.
TEST(WalkFallback, reads_no_kernel_pseudo_file_system_below_the_root) {
    DriveT t;
    make_tree(t.dir, {"proc/1/status", "sys/kernel/mm/", "dev/null", "data/notes.txt", "home/me/todo.txt"});
    const std::map<std::string, std::string> mounts = {
        {t.dir / "proc", "proc"}, {t.dir / "sys", "sysfs"}, {t.dir / "dev", "devtmpfs"}, {t.dir / "data", "ext4"}};
    // Answers by host path, as the walk asks with the mapped directory and not with T:. home is
    // not in the map and is read like the ext4 directory.
    const sys::ScopedFileSystemTypeHook types([&](std::string_view path) -> std::optional<std::string> {
        const auto found = mounts.find(std::string(path));
        if (found == mounts.end()) return std::nullopt;
        return found->second;
    });
    const Walked whole = walk("T:\\");
    ASSERT_TRUE(whole.db.ok()) << whole.db.error();
    EXPECT_EQ(testing::entry_paths(*whole.db),
              (EntryPaths{{"proc", true}, {"sys", true}, {"dev", true}, {"data", true}, {"data\\notes.txt", false},
                          {"home", true}, {"home\\me", true}, {"home\\me\\todo.txt", false}}));
    // Here proc is the root itself, so its type does not stop the walk, and its contents appear
    // under the root's full name.
    const Walked inside = walk("T:\\proc");
    ASSERT_TRUE(inside.db.ok()) << inside.db.error();
    EXPECT_EQ(testing::entry_paths(*inside.db),
              (EntryPaths{{"T:\\proc", true}, {"T:\\proc\\1", true}, {"T:\\proc\\1\\status", false}}));
}

TEST(WalkFallback, fails_only_at_the_root_with_its_texts) {
    DriveT t;
    make_tree(t.dir, {"file.txt"});
    for (const std::string bad : {"T:\\file.txt", "T:\\missing", "Q:\\data"}) {
        const Walked run = walk(bad);
        // The root is checked before the first line is printed, so these failures leave the output
        // empty. A listing that fails later, as below, comes after the opening line.
        EXPECT_EQ(run.out, "");
        ASSERT_FALSE(run.db.ok());
        EXPECT_EQ(run.db.error(), "root path is not a directory: " + bad);
    }
    // Fails the listing of the root alone; the root still passes as a directory, so the walk has
    // begun when the error comes.
    const sys::ScopedFaultHook hook([&](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::list_directory && site.path == t.dir.path()) return "Access is denied. (os error 5)";
        return std::nullopt;
    });
    const Walked run = walk("T:\\");
    EXPECT_EQ(run.out, "开始遍历文件系统: T:\\ ...\n");
    ASSERT_FALSE(run.db.ok());
    EXPECT_EQ(run.db.error(), "cannot read root dir: Access is denied. (os error 5)");
}

TEST(WalkFallback, reads_directories_down_to_depth_255) {
    DriveT t;
    std::string chain;
    // Goes 44 levels past the last directory that may appear, so a walk without a limit would show
    // in the count.
    for (int i = 0; i < 300; ++i) chain += "d/";
    fs::create_directories(t.dir / chain);
    const Walked run = walk("T:\\");
    ASSERT_TRUE(run.db.ok()) << run.db.error();
    // The root plus the directories at depths 1 to 256; the one at 256 is listed but not read.
    EXPECT_EQ(run.db->dirs.size(), 257u);
}

// The walks share one process and run at the same time, so a numbering kept in common would mix
// their entries; expect_walk_structure is applied to each result on its own.
TEST(WalkFallback, concurrent_walks_each_number_their_entries_from_one) {
    constexpr int kWalks = 4;
    DriveT t;
    std::vector<EntryPaths> expected(kWalks);
    for (int w = 0; w < kWalks; ++w) {
        for (int d = 0; d < 20; ++d) {
            const std::string dir = "w" + std::to_string(w) + "\\d" + std::to_string(d);
            make_tree(t.dir, {"w" + std::to_string(w) + "/d" + std::to_string(d) + "/f"});
            expected[w].insert({{dir, true}, {dir + "\\f", false}});
        }
    }
    // Sized in advance, so each thread writes its own slot and the vector never moves; no lock is
    // needed. The capture surrounds all threads because captures cannot overlap, which is why walk
    // is not used here.
    std::vector<Result<MftDatabase>> results(kWalks, make_error("not run"));
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int w = 0; w < kWalks; ++w)
        threads.emplace_back([&, w] { results[w] = walk_volume_and_build_db("T:\\w" + std::to_string(w), {}); });
    for (auto& thread : threads) thread.join();
    ::testing::internal::GetCapturedStdout();
    for (int w = 0; w < kWalks; ++w) {
        ASSERT_TRUE(results[w].ok()) << results[w].error();
        testing::expect_walk_structure(*results[w]);
        EntryPaths found;
        // Leaves out the root's own entry and cuts the three characters "T:\", so that
        // "T:\w0\d3\f" becomes "w0\d3\f" as in expected.
        for (const auto& [path, is_dir] : testing::entry_paths(*results[w]))
            if (path != "T:\\w" + std::to_string(w)) found.insert({path.substr(3), is_dir});
        EXPECT_EQ(found, expected[w]);
    }
}

TEST(WalkFallback, finds_what_the_enumeration_of_the_same_tree_finds) {
    DriveT t;
    make_tree(t.dir, {"Windows/System32/drivers/etc/hosts", "Windows/Fonts/Arial.ttf", "Users/Ana/Été 2024/photo.JPG",
                      "Users/Ana/写真/", "Program Files/app.exe", "pagefile.sys", "node_modules/x/y.js"});
    // Both sources answer for T at once: the enumeration gets records derived from the tree, the
    // walk gets the mapped directory. Nothing is excluded, so node_modules is read too.
    testing::SyntheticVolume volume('T', testing::records_from_tree(t.dir.path()));
    ::testing::internal::CaptureStdout();
    auto enumerated = enumerate_mft('T');
    auto walked = walk_volume_and_build_db("T:\\", {});
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(enumerated.ok()) << enumerated.error();
    ASSERT_TRUE(walked.ok()) << walked.error();
    EXPECT_EQ(testing::entry_paths(*enumerated), testing::entry_paths(*walked));
    // The count shows that the two agree on the full tree and not on an empty result: 18 files and
    // directories, without the root.
    EXPECT_EQ(testing::entry_paths(*walked).size(), 18u);
}

}  // namespace
}  // namespace norvex
