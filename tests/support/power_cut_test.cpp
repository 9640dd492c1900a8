/*
 * Proves the PowerCut double itself against real files in a scratch directory. Each table case
 * lays down files, starts the double, changes the disk through the sys file layer, cuts the power
 * and compares a listing of what is left with the expected one. The listing goes through
 * std::filesystem, which the double's hook does not see. A second test follows one double through
 * power loss, refusal, recovery and a second cut.
 */
#include "support/power_cut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/scratch_dir.hpp"
#include "sys/file_copies.hpp"
#include "sys/files.hpp"

namespace norvex::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under root, sorted: "dir/" for a directory, "file=bytes" for a file. Read past the file
// layer, so that the double neither sees nor refuses it.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (entry.is_directory()) {
            entries.push_back(name + "/");
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        entries.push_back(name + "=" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Directory iteration has no set order, so the expected lists are written in this byte order,
    // where "x/" comes before "x/a=A".
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Syncs the bytes but not the parent directory, so the new name stays pending until the caller
// syncs that. A failed assertion returns from this helper only; the caller runs on.
void write_new(const std::string& path, std::string_view bytes) {
    auto file = sys::File::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(bytes));
    ASSERT_TRUE(file->sync());
}

// Without sync, the bytes from offset at onwards lie past the file's durable length and go at the
// next cut.
void append(const std::string& path, uint64_t at, std::string_view bytes, bool sync) {
    auto file = sys::File::open_read_write(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->seek(at));
    ASSERT_TRUE(file->write_all(bytes));
    if (sync) {
        ASSERT_TRUE(file->sync());
    }
}

TEST(PowerCut, keeps_only_what_was_synced) {
    struct Case {
        const char* what;
        // Written before the double is made, so they count as durable. An empty "keep" file is
        // there to make its directory exist.
        std::vector<std::pair<std::string, std::string>> before;
        std::function<void(const ScratchDir&, PowerCut&)> act;
        // In the order tree() sorts its entries.
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"a write without sync is lost", {{"f", "old"}}, [](auto& d, auto&) { append(d / "f", 3, "new", false); }, {"f=old"}},
        {"a synced write survives", {{"f", "old"}}, [](auto& d, auto&) { append(d / "f", 3, "new", true); }, {"f=oldnew"}},
        {"a shrink stays but what was written after it is lost",
         {{"f", "0123456789"}},
         [](auto& d, auto&) {
             // The hook runs before each operation, so the open and set_length both see 10 bytes
             // and the write sees 4. The durable length is the smaller, 4, which leaves "0123".
             auto file = sys::File::open_read_write(d / "f");
             ASSERT_TRUE(file && file->set_length(4) && file->seek(4) && file->write_all("abcdefgh"));
         },
         {"f=0123"}},
        {"a synced file whose directory was not synced vanishes", {}, [](auto& d, auto&) { write_new(d / "f", "new"); }, {}},
        {"a synced file in a synced directory survives",
         {},
         [](auto& d, auto&) {
             write_new(d / "f", "new");
             ASSERT_TRUE(sys::sync_directory(d.path()));
         },
         {"f=new"}},
        {"a rename without directory sync is undone and the file it replaced is back",
         {{"b", "B"}},
         [](auto& d, auto& power) {
             write_new(d / "a", "A");
             // Lets the rename through and refuses the next change. The cut then undoes the latest
             // first: the rename, which brings back b with "B", then the creation of a, whose
             // directory was never synced either.
             power.lose_power_after(1);
             EXPECT_EQ(sys::publish_rename(d / "a", d / "b").error(), PowerCut::kPowerOff);
         },
         {"b=B"}},
        {"a synced rename survives",
         {{"b", "B"}},
         [](auto& d, auto&) {
             write_new(d / "a", "A");
             ASSERT_TRUE(sys::publish_rename(d / "a", d / "b"));
         },
         {"b=A"}},
        {"a rename between directories needs both synced",
         {{"x/a", "A"}, {"y/keep", ""}},
         [](auto& d, auto&) { ASSERT_TRUE(sys::publish_rename(d / "x/a", d / "y/a")); },
         {"x/", "x/a=A", "y/", "y/keep="}},
        {"created directories vanish until their parents are synced",
         {},
         [](auto& d, auto& power) {
             // The single allowed change makes both x and x/y, each pending on its own parent. The
             // check below still finds them because it asks the disk directly, even with the power
             // off.
             power.lose_power_after(1);
             EXPECT_FALSE(sys::create_directories(d / "x/y"));
             EXPECT_TRUE(fs::is_directory(d / "x/y"));
         },
         {}},
        {"a removal without directory sync is undone",
         {{"d/e/f", "F"}},
         [](auto& d, auto&) { ASSERT_TRUE(sys::remove_tree(d / "d")); },
         {"d/", "d/e/", "d/e/f=F"}},
        {"a synced removal stays",
         {{"d/e/f", "F"}},
         [](auto& d, auto&) {
             ASSERT_TRUE(sys::remove_tree(d / "d"));
             ASSERT_TRUE(sys::sync_directory(d.path()));
         },
         {}},
        {"a directory synced under its new name keeps the names in it",
         {},
         [](auto& d, auto&) {
             ASSERT_TRUE(sys::create_directories(d / "t"));
             write_new(d / "t/f", "F");
             ASSERT_TRUE(sys::publish_rename(d / "t", d / "u"));
             write_new(d / "u/g", "G");
             // The rename moved the pending creation of t/f to u/f, waiting on u, so this one sync
             // settles both f and g.
             ASSERT_TRUE(sys::sync_directory(d / "u"));
         },
         {"u/", "u/f=F", "u/g=G"}},
        {"a directory renamed but not synced since loses the names made in it",
         {},
         [](auto& d, auto&) {
             ASSERT_TRUE(sys::create_directories(d / "t"));
             write_new(d / "t/f", "F");
             // The name u survives, but f still waits for a sync of u itself. Syncing the bytes of
             // f does not save its name.
             ASSERT_TRUE(sys::publish_rename(d / "t", d / "u"));
         },
         {"u/"}},
        {"a hard link vanishes until its directory is synced, the file it names stays",
         {{"a", "A"}, {"x/keep", ""}},
         [](auto& d, auto&) { ASSERT_TRUE(sys::link_file(d / "a", d / "x/b")); },
         {"a=A", "x/", "x/keep="}},
        {"a synced hard link survives",
         {{"a", "A"}, {"x/keep", ""}},
         [](auto& d, auto&) {
             ASSERT_TRUE(sys::link_file(d / "a", d / "x/b"));
             ASSERT_TRUE(sys::sync_directory(d / "x"));
         },
         {"a=A", "x/", "x/b=A", "x/keep="}},
        {"a copy over a file, cut before its sync, holds nothing",
         {{"a", "A"}, {"b", "OLD"}},
         [](auto& d, auto& power) {
             // The copy runs and its sync is refused. As b already existed, its name is durable,
             // but its durable length fell to 0, so neither "OLD" nor "A" is left.
             power.lose_power_after(1);
             EXPECT_EQ(sys::copy_file_synced(d / "a", d / "b").error(), PowerCut::kPowerOff);
         },
         {"a=A", "b="}},
        {"a copy's bytes count from its sync",
         {{"a", "A"}},
         [](auto& d, auto&) {
             ASSERT_TRUE(sys::copy_file_synced(d / "a", d / "b"));
             ASSERT_TRUE(sys::sync_directory(d.path()));
         },
         {"a=A", "b=A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& [name, bytes] : c.before) dir.write(name, bytes);
        // Made after the starting files, and declared after dir so that it is destroyed first: the
        // hook is gone by the time the scratch directory is removed.
        PowerCut power(dir.path());
        c.act(dir, power);
        power.power_cut();
        EXPECT_EQ(tree(dir.path()), c.after);
    }
}

TEST(PowerCut, refuses_every_operation_once_the_power_is_off_until_it_comes_back) {
    ScratchDir dir;
    const std::string kept = dir.write("kept", "K");
    PowerCut power(dir.path());
    power.lose_power_after(1);
    {
        // A query does not use up the one allowed change, so the create below still gets it and
        // the write is the first to be refused.
        EXPECT_TRUE(sys::query_status(kept));
        auto file = sys::File::create(dir / "f");
        ASSERT_TRUE(file);
        EXPECT_FALSE(power.power_lost());
        EXPECT_EQ(file->write_all("x").error(), PowerCut::kPowerOff);
        EXPECT_TRUE(power.power_lost());
        // Once the power is off, even operations that change nothing are refused.
        EXPECT_EQ(sys::query_status(kept).error(), PowerCut::kPowerOff);
    }
    // Before the cut the disk still shows the created but empty f; the cut removes it, as its
    // directory was never synced.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"f=", "kept=K"}));

    power.power_cut();
    EXPECT_FALSE(power.power_lost());
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"kept=K"});
    // The cut also cleared the limit on changes, so these run freely, and the second cut finds
    // nothing to undo.
    write_new(dir / "f", "F");
    ASSERT_TRUE(sys::sync_directory(dir.path()));
    power.power_cut();
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"f=F", "kept=K"}));
}

}  // namespace
}  // namespace norvex::testing
