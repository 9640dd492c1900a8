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
