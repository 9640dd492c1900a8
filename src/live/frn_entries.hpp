// Where a change finds its entry among the entries of one file reference number, for the two ways a batch
// is applied to a generation (in memory, live/apply_changes.hpp; streamed into a file delta,
// live/file_delta.hpp): both hold the same invariant, never two live entries of one number, kind, parent
// and exact name.
//
// An entry list is anything with size(), live(i), parent(i) and name(i) over the entries of one number and
// kind, in the order they were found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "volume/journal_changes.hpp"

namespace norvex {

template <class Entries>
bool entry_at(const Entries& entries, size_t i, uint64_t parent, std::string_view name) {
    return entries.live(i) && entries.parent(i) == parent && entries.name(i) == name;
}

// The first live entry with that parent and exact name (case matters).
template <class Entries>
std::optional<size_t> first_live_at(const Entries& entries, uint64_t parent, std::string_view name) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entry_at(entries, i, parent, name)) return i;
    return std::nullopt;
}

// What a rename finds: live entries at its old place (exact), at its new place (target), and in all (active),
// each with the first of them.
struct RenameSources {
    bool old_name_missing = false;
    size_t active = 0;
    size_t exact = 0;
    size_t target = 0;
    std::optional<size_t> first_active;
    std::optional<size_t> first_exact;
    std::optional<size_t> first_target;
};

// A rename whose old-name record was not read carries old parent 0 and an empty old name.
inline bool old_name_missing(const UsnRename& rename) { return rename.old_parent_frn == 0 && rename.old_name.empty(); }

template <class Entries>
RenameSources find_rename_sources(const Entries& entries, const UsnRename& rename) {
    RenameSources found;
    found.old_name_missing = old_name_missing(rename);
    auto count = [&](size_t& n, std::optional<size_t>& first, size_t i) {
        if (n++ == 0) first = i;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries.live(i)) continue;
        count(found.active, found.first_active, i);
        if (!found.old_name_missing && entry_at(entries, i, rename.old_parent_frn, rename.old_name))
            count(found.exact, found.first_exact, i);
        if (entry_at(entries, i, rename.new_parent_frn, rename.new_name)) count(found.target, found.first_target, i);
    }
    return found;
}

// Another live entry than source at the rename's new place: the source then goes instead of moving, as the
// place already shows the result (a file created as "a.tmp" and renamed to "a" after a scan saw "a").
template <class Entries>
std::optional<size_t> other_live_at(const Entries& entries, size_t source, uint64_t parent, std::string_view name) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (i != source && entry_at(entries, i, parent, name)) return i;
    return std::nullopt;
}

}  // namespace norvex
