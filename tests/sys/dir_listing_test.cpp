#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/scratch_dir.hpp"
#include "sys/dir_listing.hpp"
#include "sys/fault.hpp"

namespace norvex::sys {
namespace {

namespace fs = std::filesystem;
using norvex::testing::ScratchDir;

TEST(DirListing, reports_entries_as_they_are_without_following_links) {
    ScratchDir dir;
    fs::create_directories(dir / "sub");
    dir.write("file.txt", "x");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-dir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    DirListing listing;
    ASSERT_TRUE(list_entries(dir.path(), listing).ok());
    std::map<std::string, EntryKind> kinds;
    for (const auto& item : listing.items) kinds.emplace(listing.name(item), item.kind);
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"sub", EntryKind::directory},
                                                        {"file.txt", EntryKind::other},
                                                        {"link-to-dir", EntryKind::symlink},
                                                        {"dangling", EntryKind::symlink}}));
}

TEST(DirListing, opens_children_relative_to_their_parent_but_never_through_a_link) {
    ScratchDir dir;
    dir.write("sub/inner.txt", "");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    auto top = Directory::open(dir.path());
    ASSERT_TRUE(top.ok()) << top.error();
    auto sub = top->open_child("sub");
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_EQ(sub->path(), dir / "sub");
    DirListing listing;
    sub->list(listing);
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.name(listing.items[0]), "inner.txt");
    EXPECT_FALSE(top->open_child("link-to-sub").ok());
    EXPECT_EQ(top->open_child("missing").error(), "No such file or directory (os error 2)");

    const ScopedFaultHook hook([&](const FaultSite& site) -> std::optional<std::string> {
        if (site.op == FileOp::list_directory && site.path == dir / "sub") return "Permission denied (os error 13)";
        return std::nullopt;
    });
    EXPECT_EQ(top->open_child("sub").error(), "Permission denied (os error 13)");
}

TEST(DirListing, fails_with_the_os_text_or_the_injected_cause) {
    ScratchDir dir;
    DirListing listing;
    listing.items.push_back({});
    auto missing = list_entries(dir / "missing", listing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(listing.items.empty());

    dir.write("file", "");
    EXPECT_EQ(list_entries(dir / "file", listing).error(), "Not a directory (os error 20)");
    EXPECT_EQ(list_entries(dir.path() + std::string(1, '\0') + "/missing", listing).error(), "Invalid argument (os error 22)");

    const ScopedFaultHook hook([](const FaultSite& site) -> std::optional<std::string> {
        if (site.op == FileOp::list_directory) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    EXPECT_EQ(list_entries(dir.path(), listing).error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace norvex::sys
