// The directory walker: turns one directory tree into an MftDatabase. Listing runs on the walkers' engine
// (volume/tree_walk.hpp: every directory a task of its own, entries numbered in pre-order afterwards), skipping
// a few system paths, symbolic links and names that are not UTF-8, and reading neither excluded nor bundle
// directories. Application bundles get their display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"
#include "platform/macos/system_tools.hpp"
#include "volume/tree_walk.hpp"

namespace norvex {

// Lists the tree under root with the macOS rules; the tree's annotations are display names. Fails only when
// root itself cannot be listed ("cannot read root dir: ..."); everything below fails softly.
Result<ListedTree> list_tree(const std::string& root, const std::vector<std::string>& excludes,
                             const SystemTools& tools);

// Numbers the listed entries in pre-order and builds the database; elapsed_secs is left at 0.
Result<MftDatabase> build_database(ListedTree tree);

// Excluded names are matched against entry names, which never hold a NUL byte, and are joined with NUL
// bytes into a store's identity, where one holding a NUL would pass for two. Such a name is refused:
// "invalid exclude dir: Invalid argument (os error 22)".
Result<void> check_exclude_dirs(const std::vector<std::string>& excludes);

// The whole walk with its progress lines on standard output: exclusions check, root check, listing,
// build.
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
