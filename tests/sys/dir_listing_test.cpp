/*
 * Checks directory listing and opening against real scratch directories, with hooks standing in
 * for conditions that are hard to set up. Listings must name links as links, and a child opened
 * from its parent must not be reached through one. Failures must carry the system's own text or
 * the injected one. The last tests ask which mounts are kernel interfaces, first with a hook that
 * names the file system type and then, on Linux, with the real /proc.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/os_error_texts.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "sys/dir_listing.hpp"
#include "sys/fault.hpp"

namespace norvex::sys {
namespace {

namespace fs = std::filesystem;
using norvex::testing::ScratchDir;

TEST(DirListing, reports_entries_as_they_are_without_following_links) {
    ScratchDir dir;
    fs::create_directories(testing::fs_path(dir / "sub"));
    dir.write("file.txt", "x");
    dir.write("名前.txt", "x");
    std::map<std::string, EntryKind> expected = {
        {"sub", EntryKind::directory}, {"file.txt", EntryKind::other}, {"名前.txt", EntryKind::other}};
    // Wine cannot make symbolic links; there the listing is checked without them.
    if (!testing::running_under_wine()) {
        // One link leads to a directory and the other to nothing, yet both must be listed as
        // symlink. A listing that followed them would report the first as a directory and find no
        // target for the second.
        fs::create_directory_symlink(testing::fs_path(dir / "sub"), testing::fs_path(dir / "link-to-dir"));
        fs::create_symlink(testing::fs_path(dir / "nowhere"), testing::fs_path(dir / "dangling"));
        expected.emplace("link-to-dir", EntryKind::symlink);
        expected.emplace("dangling", EntryKind::symlink);
    }

    DirListing listing;
    ASSERT_TRUE(list_entries(dir.path(), listing).ok());
    std::map<std::string, EntryKind> kinds;
    for (const auto& item : listing.items) kinds.emplace(listing.name(item), item.kind);
    EXPECT_EQ(kinds, expected);
}

TEST(DirListing, opens_children_relative_to_their_parent_but_never_through_a_link) {
    ScratchDir dir;
    dir.write("sub/inner.txt", "");
    // Wine cannot make symbolic links; there the refusal of one goes unchecked.
    const bool links = !testing::running_under_wine();
    if (links) fs::create_directory_symlink(testing::fs_path(dir / "sub"), testing::fs_path(dir / "link-to-sub"));
    auto top = Directory::open(dir.path());
    ASSERT_TRUE(top.ok()) << top.error();
    auto sub = top->open_child("sub");
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_EQ(sub->path(), dir / "sub");
    DirListing listing;
    sub->list(listing);
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.name(listing.items[0]), "inner.txt");
    if (links) {
        // The target is the directory that was just opened under its own name, so it is the link
        // itself that is refused.
        EXPECT_FALSE(top->open_child("link-to-sub").ok());
    }
    EXPECT_EQ(top->open_child("missing").error(), sys::not_found_text());

    // Installed after the real opens have succeeded. It matches only the full path of sub, so the
    // error below shows that open_child reports a list_directory site named by parent and child
    // together.
    const ScopedFaultHook hook([&](const FaultSite& site) -> std::optional<std::string> {
        if (site.op == FileOp::list_directory && site.path == dir / "sub") return "Permission denied (os error 13)";
        return std::nullopt;
    });
    EXPECT_EQ(top->open_child("sub").error(), "Permission denied (os error 13)");
}

TEST(DirListing, fails_with_the_os_text_or_the_injected_cause) {
    ScratchDir dir;
    DirListing listing;
    // A leftover item, as from an earlier listing: the failing call below must clear it, so a
    // caller never mistakes old entries for new ones.
    listing.items.push_back({});
    auto missing = list_entries(dir / "missing", listing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), not_found_text());
    EXPECT_TRUE(listing.items.empty());

    dir.write("file", "");
    EXPECT_EQ(list_entries(dir / "file", listing).error(), testing::not_a_directory_text());
    // Cut short at the NUL byte, this path would name the scratch directory, which exists and can
    // be listed. The error shows that the whole path was checked.
    EXPECT_EQ(list_entries(dir.path() + std::string(1, '\0') + "/missing", listing).error(), testing::nul_byte_text());

    const ScopedFaultHook hook([](const FaultSite& site) -> std::optional<std::string> {
        if (site.op == FileOp::list_directory) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    EXPECT_EQ(list_entries(dir.path(), listing).error(), "Permission denied (os error 13)");
}

// A file system mounted at an entry, as the hook says the system would name it: the kernel's interfaces are
// told from everything a user keeps files on.
TEST(DirListing, tells_kernel_pseudo_file_systems_from_ordinary_ones_by_type) {
    ScratchDir dir;
    fs::create_directories(testing::fs_path(dir / "mount"));
    auto top = Directory::open(dir.path());
    ASSERT_TRUE(top.ok()) << top.error();
    EXPECT_FALSE(top->is_pseudo_file_system_mount("mount"));  // on the same device as its parent
    EXPECT_FALSE(top->is_pseudo_file_system_mount("missing"));

    // Types that hold users' files count as ordinary, even those not backed by a local disk, such
    // as tmpfs, nfs and fuse. So does a type that is not recognised.
    const std::pair<const char*, bool> types[] = {
        {"proc", true},     {"sysfs", true},    {"devtmpfs", true},    {"devpts", true},   {"cgroup", true},
        {"cgroup2", true},  {"debugfs", true},  {"tracefs", true},     {"securityfs", true}, {"pstore", true},
        {"bpf", true},      {"configfs", true}, {"fusectl", true},     {"mqueue", true},   {"binfmt_misc", true},
        {"efivarfs", true}, {"hugetlbfs", true}, {"autofs", true},     {"ext4", false},    {"xfs", false},
        {"btrfs", false},   {"tmpfs", false},   {"overlay", false},    {"nfs", false},     {"fuse", false},
        {"vfat", false},    {"zfs", false},     {"unknown", false},
    };
    for (const auto& [type, pseudo] : types) {
        const std::string mounted = type;
        // The mount directory is a plain one; the hook alone makes it look like a mount of this
        // type. It lasts for one pass of the loop, so each type is asked about afresh.
        const ScopedFileSystemTypeHook hook([&](std::string_view path) -> std::optional<std::string> {
            if (path == dir / "mount") return mounted;
            return std::nullopt;
        });
        EXPECT_EQ(top->is_pseudo_file_system_mount("mount"), pseudo) << type;
    }
}

#ifdef __linux__
// The system's own answer where a kernel interface is always mounted.
TEST(DirListing, finds_proc_mounted_below_the_file_system_root) {
    auto root = Directory::open("/");
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_TRUE(root->is_pseudo_file_system_mount("proc"));
    // Opening still works: is_pseudo_file_system_mount only answers a question, and it is left to
    // the caller to stay out.
    auto proc = root->open_child("proc");
    ASSERT_TRUE(proc.ok()) << proc.error();
    EXPECT_FALSE(proc->is_pseudo_file_system_mount("self"));  // a link within proc, not a mount
    EXPECT_FALSE(proc->is_pseudo_file_system_mount("sys"));   // proc's own directory
}
#endif

}  // namespace
}  // namespace norvex::sys
