/*
 * Checks the file layer: paths, status queries, directories, reading, writing, appending, mapping
 * and renaming, each against a scratch directory. Results keep absence, success and failure apart,
 * and failures carry the system's text with its number. Several tests guard what must not happen:
 * opening something other than a regular file, appending through a link, or acting on a path cut
 * short at a NUL byte. The fault hook serves both to inject failures and to record which
 * operations run and in what order.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/child_process.hpp"
#include "support/os_error_texts.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "support/special_files.hpp"
#include "sys/platform.hpp"
#include "sys/fault.hpp"
#include "sys/mapped_file.hpp"

namespace norvex::sys {
namespace {

using testing::ScratchDir;

TEST(Files, os_error_text_names_message_and_number) {
    if (kPlatformName == "win32") {
        // The system's message in the system's language, without its line end.
        const std::string text = os_error_text(2);
        EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    } else {
        EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    }
}

TEST(Files, path_helpers) {
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    EXPECT_EQ(parent_path("/x/y/z"), "/x/y");
    // A trailing slash does not count as an empty last name: it is dropped first, then y is cut
    // off.
    EXPECT_EQ(parent_path("/x/y/"), "/x");
    EXPECT_EQ(parent_path("/x"), "/");
    EXPECT_EQ(parent_path("x"), "");
}

// The answer has two layers: the Result fails when the system could not tell, and the optional
// inside it is empty when nothing is there. Callers must check the outer one before they read the
// inner one.
TEST(Files, status_tells_absent_apart_from_unqueryable) {
    ScratchDir dir;
    std::string file = dir.write("f", "abc");

    auto regular = query_status(file);
    ASSERT_TRUE(regular && regular->has_value());
    EXPECT_EQ((*regular)->kind, FileKind::regular);
    EXPECT_EQ((*regular)->size, 3u);
    EXPECT_EQ((*query_status(dir.path()))->kind, FileKind::directory);

    // The second path runs through a regular file. POSIX reports that with a different error from
    // a missing name, yet it also counts as absent.
    for (const std::string& absent : {dir / "missing", file + "/below-a-file"}) {
        auto status = query_status(absent);
        ASSERT_TRUE(status) << absent;
        EXPECT_FALSE(status->has_value()) << absent;
    }

    auto unqueryable = query_status(dir / testing::unqueryable_name());
    ASSERT_FALSE(unqueryable);
    EXPECT_NE(unqueryable.error().find(testing::unqueryable_number()), std::string::npos) << unqueryable.error();
}

TEST(Files, link_status_reports_the_entry_itself) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    ScratchDir dir;
    const std::string file = dir.write("f", "abc");
    std::filesystem::create_directory_symlink(dir.path(), dir / "to-dir");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    const std::pair<std::string, std::optional<FileKind>> cases[] = {
        {file, FileKind::regular},       {dir.path(), FileKind::directory}, {dir / "to-dir", FileKind::link},
        {dir / "dangling", FileKind::link}, {dir / "missing", std::nullopt},
    };
    for (const auto& [path, kind] : cases) {
        auto status = query_link_status(path);
        ASSERT_TRUE(status) << path;
        ASSERT_EQ(status->has_value(), kind.has_value()) << path;
        if (kind) {
            EXPECT_EQ((*status)->kind, *kind) << path;
        }
    }
    // The same link seen through query_status is a directory, because that call follows it.
    EXPECT_EQ((*query_status(dir / "to-dir"))->kind, FileKind::directory);

    // This hook has no filter and refuses every operation it is asked about, so it comes last,
    // after the work that needs the file system.
    ScopedFaultHook hook([](const FaultSite&) { return std::optional<std::string>("denied (os error 13)"); });
    EXPECT_EQ(query_link_status(file).error(), "denied (os error 13)");
}

TEST(Files, directories_are_created_listed_and_removed_whole) {
    ScratchDir dir;
    ASSERT_TRUE(create_directories(dir / "a/b/c"));
    // Directories that already exist are a success, so callers need not check first.
    ASSERT_TRUE(create_directories(dir / "a/b/c"));
    dir.write("a/b/c/f", "x");
    dir.write("a/g", "y");

    auto names = list_directory(dir / "a");
    ASSERT_TRUE(names);
    // The system lists names in no fixed order. Only direct children appear: b and g, but not c.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "g"}));

    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(query_status(dir / "a")->has_value());
    // Removing a tree that is already gone succeeds, whereas listing it, below, fails.
    EXPECT_TRUE(remove_tree(dir / "a"));

    EXPECT_FALSE(list_directory(dir / "a"));
    std::string file = dir.write("file", "");
    // A regular file stands where a directory would have to be.
    EXPECT_FALSE(create_directories(file + "/sub"));
}

TEST(Files, write_read_and_publish) {
    ScratchDir dir;
    std::string target = dir.write("target", "old");
    std::string temp = dir / "target.tmp";
    {
        auto file = File::create(temp);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("hello world"));
        EXPECT_EQ(*file->position(), 11u);
        // Synced and closed before the rename, so that the target's name never leads to content
        // that has not reached the disk.
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->close());
    }
    // Replaces the old target in one step; the temporary name is gone afterwards, which is why a
    // second publish fails.
    ASSERT_TRUE(publish_rename(temp, target));
    EXPECT_EQ(*read_file(target), "hello world");
    EXPECT_FALSE(query_status(temp)->has_value());
    EXPECT_FALSE(publish_rename(temp, target));
    EXPECT_FALSE(read_file(dir / "missing"));
}

TEST(Files, read_write_file_keeps_content_and_reads_exact_ranges) {
    ScratchDir dir;
    std::string path = dir.write("log", "0123456789");
    auto file = File::open_read_write(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->length(), 10u);
    // Cuts the content to "012345"; the write at offset 6 then makes it "012345ab", 8 bytes long.
    ASSERT_TRUE(file->set_length(6));
    ASSERT_TRUE(file->seek(6));
    ASSERT_TRUE(file->write_all("ab"));

    char buffer[4];
    ASSERT_TRUE(file->read_exact_at(4, buffer));
    EXPECT_EQ(std::string_view(buffer, 4), "45ab");
    // Only 2 of the 4 bytes asked for remain after offset 6. The call fails, so a short read
    // cannot pass for a full one.
    EXPECT_FALSE(file->read_exact_at(6, buffer));

    auto created = File::open_read_write(dir / "new");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created->length(), 0u);
}

TEST(Files, mapping_shows_the_file_and_refuses_an_empty_one) {
    ScratchDir dir;
    auto file = File::open_read(dir.write("data", "mapped bytes"));
    ASSERT_TRUE(file);
    auto map = MappedFile::map(*file);
    ASSERT_TRUE(map);
    // The mapping must outlive the file it was made from, so its bytes are read only after the
    // close.
    ASSERT_TRUE(file->close());
    EXPECT_EQ(map->bytes(), "mapped bytes");

    auto empty = File::open_read(dir.write("empty", ""));
    ASSERT_TRUE(empty);
    auto refused = MappedFile::map(*empty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), testing::empty_mapping_text());
}

#ifdef _WIN32
TEST(Files, only_regular_files_open) {
    ScratchDir dir;
    ASSERT_TRUE(create_directories(dir / "dir"));
    using Open = Result<File> (*)(const std::string&);
    // A directory and the null device both exist and could be opened by other means, so the
    // refusal rests on what they are.
    for (const std::string& path : {dir / "dir", std::string("NUL")}) {
        for (Open open : {File::open_read, File::create, File::open_read_write, File::open_append}) {
            EXPECT_EQ(open(path).error(), kNotRegularFile) << path;
        }
    }
}
#else
// Each open runs in a child process with a time limit, because opening a pipe that has no other
// end can block for good and would hang the whole test run.
TEST(Files, only_regular_files_open_and_nothing_else_blocks) {
    ScratchDir dir;
    ASSERT_TRUE(testing::make_fifo(dir / "fifo"));
    // A device whose data never ends: reading it to the end would not finish.
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    ASSERT_TRUE(create_directories(dir / "dir"));
    using Open = Result<File> (*)(const std::string&);
    const std::pair<const char*, Open> opens[] = {
        {"open_read", File::open_read}, {"create", File::create}, {"open_read_write", File::open_read_write},
        {"open_append", File::open_append}};
    for (const char* name : {"fifo", "zero", "dir"}) {
        for (const auto& [how, open] : opens) {
            // Opening for writing may already be refused by the system (a pipe nobody reads, a directory).
            const int status = testing::run_in_child_within(10, [&, open = open] {
                auto file = open(dir / name);
                // The child's exit status carries the outcome: 0 for the expected refusal, 1 when
                // the file opened, 2 for another error.
                testing::end_child_now(file ? 1 : file.error() == kNotRegularFile ? 0 : 2);
            });
            // Opening for reading must give exactly the expected refusal, while the other three
            // may end with the system's error. Status 1 fails in every case.
            EXPECT_TRUE(status == 0 || (status == 2 && open != File::open_read)) << how << " " << name << ": " << status;
        }
    }
}
#endif

TEST(Files, appending_adds_at_the_end_through_either_handle_and_creates_a_missing_file) {
    ScratchDir dir;
    const std::string existing = dir.write("log", "abc");
    {
        auto file = File::open_append(existing);
        ASSERT_TRUE(file) << file.error();
        // The duplicate was made before anything was written, yet its "g" lands after "def" and
        // overwrites nothing, giving "abcdefg".
        auto second = file->duplicate();
        ASSERT_TRUE(second) << second.error();
        ASSERT_TRUE(file->write_all("def"));
        ASSERT_TRUE(second->write_all("g"));
    }
    EXPECT_EQ(read_file(existing).value(), "abcdefg");
    auto fresh = File::open_append(dir / "fresh");
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(fresh->write_all("x"));
    EXPECT_EQ(read_file(dir / "fresh").value(), "x");
}

TEST(Files, appending_never_writes_through_a_link) {
    if (testing::running_under_wine()) GTEST_SKIP() << "Wine cannot make symbolic links";
    ScratchDir dir;
    const std::string target = dir.write("target", "kept");
    std::filesystem::create_symlink(target, dir / "log");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    // What each system says of a name it will not resolve: ELOOP, ERROR_CANT_RESOLVE_FILENAME.
    const std::string refused = os_error_text(kPlatformName == "win32" ? 1921 : ELOOP);
    EXPECT_EQ(File::open_append(dir / "log").error(), refused);
    // Following this link would create the missing file, so the test also checks below that none
    // appeared.
    EXPECT_EQ(File::open_append(dir / "dangling").error(), refused);
    EXPECT_EQ(read_file(target).value(), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Files, a_path_holding_a_nul_byte_is_refused_before_the_system_cuts_it_short) {
    ScratchDir dir;
    const std::string victim = dir.write("victim", "kept");
    // Passed to the system as a C string, this would end at the NUL byte and name the victim
    // itself: remove_tree would delete it and create would empty it.
    const std::string cut = victim + std::string(1, '\0') + ".cache";
    const std::string fresh = dir / "fresh";
    const std::string cut_fresh = fresh + std::string(1, '\0') + "/sub";
    // Each operation is a closure, so it runs only in the loop below and its failure is reported
    // under its own name.
    const std::pair<const char*, std::function<std::string()>> operations[] = {
        {"query_status", [&] { return query_status(cut).error(); }},
        {"create_directories", [&] { return create_directories(cut_fresh).error(); }},
        {"remove_tree", [&] { return remove_tree(cut).error(); }},
        {"list_directory", [&] { return list_directory(dir.path() + std::string(1, '\0')).error(); }},
        {"read_file", [&] { return read_file(cut).error(); }},
        {"create", [&] { return File::create(cut).error(); }},
        {"open_read_write", [&] { return File::open_read_write(cut).error(); }},
        {"rename from", [&] { return publish_rename(cut, dir / "moved").error(); }},
        {"rename to", [&] { return publish_rename(dir.write("source", "s"), cut).error(); }},
        {"sync_directory", [&] { return sync_directory(dir.path() + std::string(1, '\0')).error(); }},
        {"check_no_nul", [&] { return check_no_nul(cut).error(); }},
    };
    for (const auto& [what, run] : operations) EXPECT_EQ(run(), testing::nul_byte_text()) << what;
    // The error text alone would not show that nothing happened first, so the victim's content and
    // the absence of new names are checked too.
    EXPECT_EQ(*read_file(victim), "kept");
    EXPECT_FALSE(query_status(fresh)->has_value());
    EXPECT_FALSE(query_status(dir / "moved")->has_value());
    EXPECT_TRUE(check_no_nul(victim));
}

TEST(Files, fault_hook_fails_the_named_operation_until_removed) {
    ScratchDir dir;
    std::string path = dir / "f";
    std::vector<std::string> seen;
    {
        ScopedFaultHook hook([&](const FaultSite& site) -> std::optional<std::string> {
            // Recorded before the decision, so the list also holds the operation that is made to
            // fail.
            seen.push_back(std::string(file_op_name(site.op)) + " " + std::string(site.path));
            if (site.op == FileOp::sync) return "injected (os error 5)";
            return std::nullopt;
        });
        auto file = File::create(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("x"));
        auto synced = file->sync();
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error(), "injected (os error 5)");
    }
    // The file is destroyed while the hook is still installed, and the list shows that this
    // reports no operation of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"create " + path, "write " + path, "sync " + path}));
    auto file = File::open_read_write(path);
    // The same operation succeeds once the hook's scope has ended.
    EXPECT_TRUE(file && file->sync());
}

TEST(Files, sites_name_a_rename_source_and_the_syncs_that_make_new_names_durable) {
    ScratchDir dir;
    const std::string temp = dir.write("t", "x");
    std::vector<std::string> seen;
    {
        ScopedFaultHook hook([&](const FaultSite& site) -> std::optional<std::string> {
            seen.push_back(std::string(file_op_name(site.op)) + " " + std::string(site.path) + " " + std::string(site.from));
            return std::nullopt;
        });
        ASSERT_TRUE(create_directories(dir / "a/b"));
        // Everything exists by now, so this second call reports its own site but syncs nothing.
        ASSERT_TRUE(create_directories(dir / "a/b"));
        ASSERT_TRUE(publish_rename(temp, dir / "a/b/f"));
    }
    // A new name is durable only once the directory holding it is synced. Creating a/b adds a to
    // the scratch directory and b to a, so those two are synced, outermost first. The rename
    // reports its destination as the path and its source as from, and then the destination's
    // directory is synced.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "create_directories " + (dir / "a/b") + " ",
                        "sync_directory " + dir.path() + " ",
                        "sync_directory " + (dir / "a") + " ",
                        "create_directories " + (dir / "a/b") + " ",
                        "rename " + (dir / "a/b/f") + " " + temp,
                        "sync_directory " + (dir / "a/b") + " ",
                    }));
}

}  // namespace
}  // namespace norvex::sys
