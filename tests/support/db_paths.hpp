// The entries of a database as (path, is directory) pairs: each path is the entry's own name under the names of
// its ancestors, joined by '\'. A root named "" or "." is left out of the paths; any other topmost directory
// is part of them. Names are taken as stored, not lower-cased, so a set compares what two builders found.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace norvex::testing {

using EntryPaths = std::set<std::pair<std::string, bool>>;

inline EntryPaths entry_paths(const SearchDatabase& db) {
    auto dir_path = [&](uint64_t frn) {
        std::string path;
        for (int depth = 0; depth < 1000; ++depth) {
            const auto index = db.dir_index_by_frn(frn);
            if (!index) break;
            const CompactEntry dir = db.dir_entry(*index);
            const std::string_view name = db.name(dir);
            if (name.empty() || name == ".") break;
            path = path.empty() ? std::string(name) : std::string(name) + "\\" + path;
            if (dir.parent_frn == dir.frn) break;
            frn = dir.parent_frn;
        }
        return path;
    };
    EntryPaths out;
    auto add = [&](const CompactEntry& e, bool is_dir) {
        const std::string_view name = db.name(e);
        if (is_dir && (name.empty() || name == ".")) return;
        const std::string parent = dir_path(e.parent_frn);
        out.emplace(parent.empty() ? std::string(name) : parent + "\\" + std::string(name), is_dir);
    };
    for (uint64_t i = 0; i < db.file_len(); ++i) add(db.file_entry(i), false);
    for (uint64_t i = 0; i < db.dir_len(); ++i) add(db.dir_entry(i), true);
    return out;
}

}  // namespace norvex::testing
