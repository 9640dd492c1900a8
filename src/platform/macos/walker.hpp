// The directory walker: turns one directory tree into an MftDatabase. Listing runs in parallel on the
// shared pool (every directory is a task of its own), skipping a few system paths, symbolic links and
// names that are not UTF-8, and reading neither excluded nor bundle directories. Application bundles get
// their display names. Entries are then numbered 1, 2, ... in pre-order by the calling thread alone, so
// each walk has its own numbers and concurrent walks cannot disturb one another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "platform/macos/system_tools.hpp"
#include "sys/dir_listing.hpp"

namespace norvex {

// Directories below the root are read down to this depth; the root's own entries are at depth 1.
inline constexpr uint32_t kMaxWalkDepth = 256;

// One directory that was read: its kept entries in listing order.
struct ListedDir {
    sys::DirListing listing;
    // Parallel to listing.items: the directory's own contents where it was read, null otherwise.
    std::vector<std::unique_ptr<ListedDir>> subdirs;
    // Application bundles among the entries: item index and display name, in item order.
    std::vector<std::pair<uint32_t, std::optional<std::string>>> display_names;
};

// A tree as listed, before it is numbered and built into a database.
struct ListedTree {
    std::string root;
    ListedDir top;
    uint64_t entry_count = 0;
    uint64_t dir_count = 0;  // of entry_count, the directories
};

// Lists the tree under root. Fails only when root itself cannot be listed ("cannot read root dir: ...");
// everything below fails softly.
Result<ListedTree> list_tree(const std::string& root, const std::vector<std::string>& excludes,
                             const SystemTools& tools);

// Numbers the listed entries in pre-order and builds the database; elapsed_secs is left at 0.
Result<MftDatabase> build_database(ListedTree tree);

// The whole walk with its progress lines on standard output: root check, listing, build.
Result<MftDatabase> walk_and_build_db(const std::string& root, std::vector<std::string> excludes,
                                      const SystemTools& tools = platform_system_tools());

// True when path begins with one of the system paths that are never indexed (a text prefix test).
bool should_ignore(std::string_view path);

// should_ignore for every entry of one directory at once: with every entry path being base + name,
// either all entries lie under an ignored prefix or a name must begin with what a prefix adds to base.
// Spares building the path of each file just to test it.
class IgnoreScope {
public:
    explicit IgnoreScope(std::string_view base);
    bool ignores(std::string_view name) const;

private:
    bool all_ = false;
    std::vector<std::string_view> name_prefixes_;
};

// True when a directory of this name is a bundle: indexed as one entry and not read.
bool is_bundle_dir(std::string_view name);

}  // namespace norvex
