/*
 * Applies a batch of journal changes, in order, to an in-memory database by editing its entry
 * vectors, name arenas and directory map in place. Applier first indexes the entries whose numbers
 * occur in the batch; each change then finds its entry through that index and appends a name or an
 * entry, rewrites one, or sets a tombstone flag. Nothing is removed from the entry vectors, so an
 * index taken earlier stays good. apply_changes drives the steps: construct, apply the changes,
 * finish to recount, and, when a directory was touched, look for a parent cycle before the
 * directory paths are rebuilt. The first refusal ends the batch.
 */
#include "live/apply_changes.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.hpp"
#include "db/path_index.hpp"
#include "live/frn_entries.hpp"

namespace norvex {

namespace {

// The separator of the directory paths of a volume's builder.
constexpr char kVolumeSeparator = '\\';
// Entries hold 32-bit offsets into the arenas, so a name has to start below 4 GiB. The test is
// made on the arena's size before the append, which is the offset the new name gets.
constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

struct EntryRef {
    bool is_dir = false;
    size_t index = 0;
};

using Candidates = std::unordered_map<uint64_t, std::vector<EntryRef>, FrnHash>;

// Where one name landed in both arenas. It is kept apart from the entry so that an entry is
// written only after both appends have succeeded.
struct NameSpan {
    uint32_t name_offset = 0;
    uint32_t lower_offset = 0;
    uint16_t name_len = 0;
    uint16_t lower_len = 0;
};

// Every entry of the numbers the batch names, files first, each list in index order; tombstones included.
Candidates gather_candidates(const MftDatabase& db, std::span<const UsnChange> changes) {
    std::unordered_set<uint64_t, FrnHash> wanted;
    for (const UsnChange& change : changes) wanted.insert(change.frn());
    Candidates candidates;
    // One pass over each vector serves the whole batch. Since files come first in each list, a
    // metadata change that matches both a file and a directory settles on the file.
    for (bool is_dir : {false, true}) {
        const std::vector<CompactEntry>& entries = is_dir ? db.dirs : db.files;
        for (size_t i = 0; i < entries.size(); ++i)
            if (wanted.count(entries[i].frn) != 0) candidates[entries[i].frn].push_back({is_dir, i});
    }
    return candidates;
}

class Applier {
public:
    explicit Applier(MftDatabase& db, std::span<const UsnChange> changes)
        : db_(db), candidates_(gather_candidates(db, changes)) {}

    // The change's effect; an Unsafe message stops the batch.
    std::optional<std::string> apply(const UsnChange& change) {
        return std::visit([&](const auto& c) { return apply_one(c); }, change.value);
    }

    DeltaApplyOutcome::Applied finish() {
        db_.file_count_ = count_live(db_.files);
        db_.dir_count_ = count_live(db_.dirs);
        db_.total_count_ = db_.file_count_ + db_.dir_count_;
        return counts_;
    }

    bool dirs_changed() const { return counts_.path_index_rebuilt; }

private:
    // The entries of one number and kind, as live/frn_entries.hpp reads them.
    struct KindEntries {
        // The refs are a copy, so push_entry may grow the candidate list while this is in use.
        // Liveness, parent and name are read through to the database at each call, so they show
        // edits made since.
        const Applier& applier;
        std::vector<EntryRef> refs;
        size_t size() const { return refs.size(); }
        bool live(size_t i) const { return !(applier.entry(refs[i]).flags & kEntryDeleted); }
        uint64_t parent(size_t i) const { return applier.entry(refs[i]).parent_frn; }
        std::string_view name(size_t i) const { return applier.db_.name(applier.entry(refs[i])); }
    };

    // The reference lasts only until the next push_back on the same vector, which may move the
    // entries. That is why the candidates store indexes and not pointers.
    CompactEntry& entry(EntryRef ref) const { return ref.is_dir ? db_.dirs[ref.index] : db_.files[ref.index]; }

    KindEntries entries_of(uint64_t frn, bool is_dir) const {
        KindEntries entries{*this, {}};
        if (auto it = candidates_.find(frn); it != candidates_.end())
            for (const EntryRef& ref : it->second)
                if (ref.is_dir == is_dir) entries.refs.push_back(ref);
        return entries;
    }

    static size_t count_live(const std::vector<CompactEntry>& entries) {
        size_t live = 0;
        for (const CompactEntry& e : entries) live += (e.flags & kEntryDeleted) ? 0 : 1;
        return live;
    }

    // Sticky: once a directory entry has changed, a later file change passes false and leaves the
    // flag set.
    void directory_changed(bool is_dir) { counts_.path_index_rebuilt = counts_.path_index_rebuilt || is_dir; }

    // The entry keeps its slot, name and parent, and only the flag marks it dead. The map is
    // erased by number, so a caller that knows of another live directory entry with that number
    // has to map it again.
    void retire(EntryRef ref) {
        CompactEntry& e = entry(ref);
        e.flags |= kEntryDeleted;
        if (ref.is_dir) db_.dir_by_frn.erase(e.frn);
    }

    // Appends the name and its lower-case form and returns their places. The lower-case text is
    // measured separately because its length can differ from the name's; each length must fit 16
    // bits, so 65535 bytes pass and 65536 are refused. A refusal after the first append leaves the
    // name's bytes in the arena, which is one way an Unsafe outcome leaves the database partly
    // changed.
    Result<NameSpan> append_names(std::string_view name) {
        if (name.size() > std::numeric_limits<uint16_t>::max()) return make_error("文件名超过索引长度上限");
        if (db_.names.size() >= kArenaLimit) return make_error("名称 arena 超过 4GiB");
        NameSpan span;
        span.name_offset = static_cast<uint32_t>(db_.names.size());
        span.name_len = static_cast<uint16_t>(name.size());
        db_.names.insert(db_.names.end(), name.begin(), name.end());
        const std::string lower = name.empty() ? std::string() : unicode::lower_full(name);
        if (lower.size() > std::numeric_limits<uint16_t>::max()) return make_error("小写文件名超过索引长度上限");
        if (db_.names_lower.size() >= kArenaLimit) return make_error("小写名称 arena 超过 4GiB");
        span.lower_offset = static_cast<uint32_t>(db_.names_lower.size());
        span.lower_len = static_cast<uint16_t>(lower.size());
        db_.names_lower.insert(db_.names_lower.end(), lower.begin(), lower.end());
        return span;
    }

    static void take_names(CompactEntry& e, const NameSpan& span) {
        e.name_offset = span.name_offset;
        e.lower_offset = span.lower_offset;
        e.name_len = span.name_len;
        e.lower_len = span.lower_len;
    }

    std::optional<std::string> push_entry(uint64_t frn, uint64_t parent, std::string_view name, bool is_dir) {
        auto span = append_names(name);
        if (!span) return span.error();
        CompactEntry e;
        e.frn = frn;
        e.parent_frn = parent;
        take_names(e, *span);
        std::vector<CompactEntry>& entries = is_dir ? db_.dirs : db_.files;
        // The size before the push is the new entry's index: with 10 entries present, the new one
        // gets index 10.
        const EntryRef ref{is_dir, entries.size()};
        entries.push_back(e);
        if (is_dir) db_.dir_by_frn.insert_or_assign(frn, static_cast<uint32_t>(ref.index));
        // Later changes of the same batch must see this entry. A create followed by a rename of
        // the same number finds its source only because the entry is registered here.
        candidates_[frn].push_back(ref);
        directory_changed(is_dir);
        return std::nullopt;
    }

    std::optional<std::string> create_entry(uint64_t frn, uint64_t parent, std::string_view name, bool is_dir) {
        ++counts_.creates;
        return push_entry(frn, parent, name, is_dir);
    }

    std::optional<std::string> apply_one(const UsnChange::Create& c) {
        // An entry already live at that parent and name makes the create a no-op, uncounted, so
        // replaying a create does not duplicate the entry.
        if (first_live_at(entries_of(c.frn, c.is_dir), c.parent_frn, c.name)) return std::nullopt;
        return create_entry(c.frn, c.parent_frn, c.name, c.is_dir);
    }

    std::optional<std::string> apply_one(const UsnChange::Delete& c) {
        const KindEntries entries = entries_of(c.frn, c.is_dir);
        auto found = first_live_at(entries, c.parent_frn, c.name);
        if (!found) return std::nullopt;
        retire(entries.refs[*found]);
        ++counts_.deletes;
        directory_changed(c.is_dir);
        return std::nullopt;
    }

    std::optional<std::string> apply_one(const UsnChange::Rename& c) {
        const KindEntries entries = entries_of(c.frn, c.is_dir);
        const RenameSources found = find_rename_sources(entries, c);
        // The order of these tests decides the outcome. An exact source wins even when several
        // entries are active; without one, a single active entry is taken whatever its name; two
        // or more stop the batch; none turns the rename into a create, counted under creates and
        // not renames.
        if (found.old_name_missing && found.target != 0) return std::nullopt;
        std::optional<size_t> source = found.first_exact;
        if (!source && found.active == 1) source = found.first_active;
        if (!source && found.active > 1)
            return "rename source 无法唯一定位: frn=" + std::to_string(c.frn) + ", name=" + std::string(c.old_name.view());
        if (!source) return create_entry(c.frn, c.new_parent_frn, c.new_name, c.is_dir);

        const EntryRef ref = entries.refs[*source];
        ++counts_.renames;
        directory_changed(c.is_dir);
        if (auto other = other_live_at(entries, *source, c.new_parent_frn, c.new_name)) {
            retire(ref);
            // retire has just erased this number from the directory map, yet the entry already at
            // the new place is still live under it, so the map is pointed at that one.
            if (c.is_dir) db_.dir_by_frn.insert_or_assign(c.frn, static_cast<uint32_t>(entries.refs[*other].index));
            return std::nullopt;
        }
        // The old name's bytes stay in the arenas; the entry is merely pointed at the new ones.
        auto span = append_names(c.new_name);
        if (!span) return span.error();
        CompactEntry& e = entry(ref);
        take_names(e, *span);
        e.parent_frn = c.new_parent_frn;
        return std::nullopt;
    }

    std::optional<std::string> apply_one(const UsnChange::Metadata& c) {
        auto it = candidates_.find(c.frn);
        if (it == candidates_.end()) return std::nullopt;
        // This list is not to be used after push_entry below, which appends to the same vector and
        // may reallocate it. The chosen target is held by value for that reason.
        const std::vector<EntryRef>& refs = it->second;
        auto is_live = [&](const EntryRef& ref) { return !(entry(ref).flags & kEntryDeleted); };
        std::optional<EntryRef> target;
        size_t live = 0;
        std::optional<EntryRef> only_live;
        for (const EntryRef& ref : refs) {
            if (!is_live(ref)) continue;
            if (++live == 1) only_live = ref;
            if (!target && entry(ref).parent_frn == c.parent_frn && db_.name(entry(ref)) == c.name.view()) target = ref;
        }
        // With no match by parent and name, a sole live entry is accepted. With two or more live
        // entries the change is dropped, as there is no telling which one it means.
        if (!target && live == 1) target = only_live;
        if (!target) return std::nullopt;
        ++counts_.metadata_updates;
        if (target->is_dir == c.is_dir) return std::nullopt;
        // The entry changed between file and directory.
        retire(*target);
        // Passed as true whatever the new kind is, because one of the two kinds is a directory.
        // push_entry alone would miss the case of a directory that became a file.
        directory_changed(true);
        return push_entry(c.frn, c.parent_frn, c.name, c.is_dir);
    }

    MftDatabase& db_;
    Candidates candidates_;
    DeltaApplyOutcome::Applied counts_;
};

// The number of a live directory whose chain of parents comes back to it before it reaches a root or a
// parent the database does not hold. The path index would give such a directory a path that never ends
// in the root. A parent it does not hold ends a chain as a root does.
std::optional<uint64_t> directory_in_cycle(const MftDatabase& db) {
    // kOnChain marks directories of the walk in progress, kPlaced those whose chain is known to
    // end. Stopping at a placed directory keeps the whole check linear in the number of
    // directories.
    enum : uint8_t { kUnseen, kOnChain, kPlaced };
    const std::vector<CompactEntry>& dirs = db.dirs;
    std::vector<uint8_t> state(dirs.size(), kUnseen);
    std::vector<size_t> chain;
    for (size_t start = 0; start < dirs.size(); ++start) {
        chain.clear();
        for (size_t current = start;;) {
            const CompactEntry& e = dirs[current];
            if (state[current] == kPlaced || (e.flags & kEntryDeleted) || is_root_dir_name(db.name_lower(e))) break;
            // The number returned is where the loop closes, not where the walk began. With C under
            // A, A under B and B under A, a walk from C marks C, A and B, meets A again and
            // returns A's number.
            if (state[current] == kOnChain) return e.frn;
            state[current] = kOnChain;
            chain.push_back(current);
            const std::optional<uint32_t> parent = db.dir_by_frn.find(e.parent_frn);
            if (!parent || *parent >= dirs.size()) break;
            current = *parent;
        }
        for (size_t placed : chain) state[placed] = kPlaced;
    }
    return std::nullopt;
}

}  // namespace

// Deletes and metadata changes are counted too, though they often append nothing, so the entry
// room is an upper bound. A create with a 3-byte name and a rename to a 5-byte name give 2 entries
// and 8 name bytes.
CopyRoom room_for(std::span<const UsnChange> changes) {
    CopyRoom room{changes.size(), 0};
    // A lower-case form may take a few more bytes than its name; the arena then grows once.
    for (const UsnChange& change : changes) {
        room.name_bytes += std::visit(
            [](const auto& c) {
                // if constexpr is needed because a rename has new_name where the others have name;
                // the branch not taken is discarded for that type.
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, UsnChange::Rename>) return c.new_name.size();
                else return c.name.size();
            },
            change.value);
    }
    return room;
}

DeltaApplyOutcome apply_changes(MftDatabase& db, std::span<const UsnChange> changes) {
    Applier applier(db, changes);
    for (const UsnChange& change : changes) {
        if (auto unsafe = applier.apply(change)) return {DeltaApplyOutcome::Unsafe{std::move(*unsafe)}};
    }
    const bool rebuild = applier.dirs_changed();
    DeltaApplyOutcome::Applied applied = applier.finish();
    if (rebuild) {
        // The cycle test has to come before the path build, and both after the last change, since
        // a later rename in the batch can make or break a cycle and the arena passed on is a plain
        // view of names_lower.
        if (auto looped = directory_in_cycle(db))
            return {DeltaApplyOutcome::Unsafe{"目录父链成环: frn=" + std::to_string(*looped)}};
        auto paths = build_dir_path_index(db.dirs, db.dir_by_frn, {db.names_lower.data(), db.names_lower.size()},
                                          kVolumeSeparator);
        if (!paths) return {DeltaApplyOutcome::Unsafe{paths.error()}};
        db.dir_path_arena = std::move(paths->arena);
        db.dir_path_index = std::move(paths->index);
    }
    return {applied};
}

}  // namespace norvex
