/*
 * Writes a new index file from a mapped base and a batch of file changes, without loading the base
 * as an editable database. plan_delta replays the changes number by number and reduces them to
 * mutations of base entries, created files and name slots; DeltaSections then gives the names
 * their offsets and streams each section, patching the file entries as they pass. Both work in one
 * shared scratch, which write_file_delta_index locks and clears before use. The phases must run in
 * that order, as each reads what the one before it left in the scratch.
 */
#include "live/file_delta.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "base/fnv.hpp"
#include "base/unicode.hpp"
#include "live/frn_entries.hpp"
#include "store/file_change_scratch.hpp"
#include "store/mmap_layout.hpp"

namespace norvex {

namespace {

using mmap_index::IndexWriter;

// Stands for no change and no slot. Change indexes and slots must therefore stay below it, which
// plan_delta checks for both.
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint64_t kArenaLimit = uint64_t{1} << 32;
constexpr size_t kNameLimit = std::numeric_limits<uint16_t>::max();
constexpr size_t kDefaultEntryBatch = 512;

// Views the records' memory as raw bytes for the writer. It owns nothing, so the records must
// outlive the view.
template <class T>
std::string_view bytes_of(std::span<const T> records) {
    return {reinterpret_cast<const char*>(records.data()), records.size_bytes()};
}

// Keeps the counts in refusal texts at 255 or below: 300 is printed as 255.
std::string capped(size_t count) { return std::to_string(std::min<size_t>(count, 255)); }

// The entries of one number under replay, as live/frn_entries.hpp reads them.
struct ReplayEntries {
    std::span<ReplayEntry> entries;
    size_t size() const { return entries.size(); }
    bool live(size_t i) const { return entries[i].live; }
    uint64_t parent(size_t i) const { return entries[i].parent_frn; }
    std::string_view name(size_t i) const { return entries[i].name; }
};

// Replays the changes of one number; a refusal text when a rename cannot be placed with certainty.
class NumberReplay {
public:
    // entries must hold the live base entries of a single number, and the changes applied must be
    // of that number in journal order. The result is left in entries.
    NumberReplay(std::span<const UsnChange> changes, std::vector<ReplayEntry>& entries)
        : changes_(changes), entries_(entries) {}

    std::optional<std::string> apply(uint32_t index) {
        const UsnChange& change = changes_[index];
        if (const auto* c = std::get_if<UsnChange::Create>(&change.value)) {
            // A create whose place is already taken, like a delete that finds nothing, changes
            // nothing. Metadata changes match none of these branches and would pass without
            // effect.
            if (!first_live_at(view(), c->parent_frn, c->name)) add(c->parent_frn, c->name, index);
        } else if (const auto* d = std::get_if<UsnChange::Delete>(&change.value)) {
            if (auto found = first_live_at(view(), d->parent_frn, d->name)) entries_[*found].live = false;
        } else if (const auto* r = std::get_if<UsnChange::Rename>(&change.value)) {
            return rename(*r, index);
        }
        return std::nullopt;
    }

private:
    // Made anew for each call, since add may move the vector's storage and leave an older span
    // dangling.
    ReplayEntries view() { return {entries_}; }

    void add(uint64_t parent, std::string_view name, uint32_t change) {
        // The base index UINT64_MAX marks an entry the base does not have. plan_delta later tells
        // creates from mutations by it.
        entries_.push_back(ReplayEntry{UINT64_MAX, parent, name, change, true});
    }

    // The tests run from most to least settled. With the old name missing, one target means
    // nothing is left to do and two or more are refused. Otherwise one exact source is moved even
    // if three entries are active; two exact ones, or none among two active, are refused; a sole
    // active entry is moved; with none at all the rename adds an entry.
    std::optional<std::string> rename(const UsnRename& r, uint32_t index) {
        const RenameSources found = find_rename_sources(view(), r);
        if (found.old_name_missing && found.target > 1)
            return "rename final path 无法唯一定位: frn=" + std::to_string(r.frn) + ", target_entries=" + capped(found.target);
        if (found.old_name_missing && found.target == 1) return std::nullopt;
        if (found.exact > 1 || (found.exact == 0 && found.active > 1))
            return "rename source 无法按 FRN 唯一定位: frn=" + std::to_string(r.frn) +
                   ", active_entries=" + capped(found.active) + ", exact_entries=" + capped(found.exact);
        const std::optional<size_t> source = found.exact == 1 ? found.first_exact : found.first_active;
        if (!source) {
            add(r.new_parent_frn, r.new_name, index);
            return std::nullopt;
        }
        // Another live entry already has the new parent and name, so moving the source there would
        // leave two alike. The source is dropped instead.
        if (other_live_at(view(), *source, r.new_parent_frn, r.new_name)) {
            entries_[*source].live = false;
            return std::nullopt;
        }
        ReplayEntry& moved = entries_[*source];
        moved.parent_frn = r.new_parent_frn;
        moved.name = r.new_name;
        // Only the last change to name the entry is remembered. A file renamed from a to b and
        // then to c in one batch gets one slot, for c, and b is never written.
        moved.name_change = index;
        return std::nullopt;
    }

    std::span<const UsnChange> changes_;
    std::vector<ReplayEntry>& entries_;
};

// The name and parent a change gives the entry it names.
struct NamedBy {
    uint64_t parent;
    std::string_view name;
};

// Takes creates and renames only; std::get throws for another kind. The indexes passed here come
// from NumberReplay, which records just those two.
NamedBy named_by(const UsnChange& change) {
    if (const auto* r = std::get_if<UsnChange::Rename>(&change.value)) return {r->new_parent_frn, r->new_name};
    const auto& c = std::get<UsnChange::Create>(change.value);
    return {c.parent_frn, c.name};
}

// Everything before the file is written: the batch's changes sorted by number, each number replayed, the
// outcome in entry_mutations (by base index) and file_creates (by number), each new name given a slot.
// Returns the number of the base's live file entries.
Result<uint64_t> plan_delta(const MappedDatabase& base, std::span<const UsnChange> changes, FileChangeScratch& s) {
    for (size_t i = 0; i < changes.size(); ++i) {
        // The index is tested before it is narrowed to 32 bits, so that none is cut short or
        // equals kNone.
        if (i >= kNone) return make_error("单批 delta 数量超过 u32");
        if (changes[i].is_dir()) return make_error("mmap 流式同步目前仅接受文件 create/delete/rename/move/metadata");
        // Metadata changes are left out because they alter nothing this file stores for an entry.
        if (changes[i].kind() != UsnChangeKind::Metadata) s.change_indexes.push_back(static_cast<uint32_t>(i));
    }
    // Sorting makes one run per number. std::sort is not stable, so ties are broken by index to
    // keep journal order within a run: changes of the numbers 9, 4, 9 sort to the indexes 1, 0, 2.
    std::sort(s.change_indexes.begin(), s.change_indexes.end(), [&](uint32_t a, uint32_t b) {
        const uint64_t fa = changes[a].frn(), fb = changes[b].frn();
        return fa != fb ? fa < fb : a < b;
    });

    // One pass over the base counts its live entries and gathers those of the changed numbers, in file order.
    const auto by_frn = [&](uint32_t change, uint64_t frn) { return changes[change].frn() < frn; };
    const std::span<const CompactEntry> files = base.flat_view()->files;
    uint64_t live_files = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].flags & kEntryDeleted) continue;
        ++live_files;
        // A binary search over the changes for each live base entry. It finds the first change of
        // that number, or of the next higher one, hence the equality test after it.
        auto it = std::lower_bound(s.change_indexes.begin(), s.change_indexes.end(), files[i].frn, by_frn);
        if (it != s.change_indexes.end() && changes[*it].frn() == files[i].frn) s.base_entries.push_back({files[i].frn, i});
    }
    std::stable_sort(s.base_entries.begin(), s.base_entries.end(),
                     [](const BaseEntry& a, const BaseEntry& b) { return a.frn < b.frn; });

    std::optional<std::string> refused;
    // Changes and base entries are both sorted by number, so this cursor only moves forward and
    // the two lists are merged in one pass.
    auto base_at = s.base_entries.begin();
    for (auto run = s.change_indexes.begin(); run != s.change_indexes.end();) {
        const uint64_t frn = changes[*run].frn();
        auto run_end = std::find_if(run, s.change_indexes.end(), [&](uint32_t c) { return changes[c].frn() != frn; });
        s.replay.clear();
        for (; base_at != s.base_entries.end() && base_at->frn < frn; ++base_at) {}
        for (; base_at != s.base_entries.end() && base_at->frn == frn; ++base_at) {
            const CompactEntry& e = files[base_at->index];
            s.replay.push_back(ReplayEntry{base_at->index, e.parent_frn, base.name(e), kNone, true});
        }
        NumberReplay replay(changes, s.replay);
        for (auto change = run; change != run_end; ++change) {
            if (auto refusal = replay.apply(*change)) {
                // Every number is replayed; the last refusal is the one reported.
                refused = std::move(refusal);
                break;
            }
        }
        // Compares the end state with the base. A dead base entry becomes a deletion and one with
        // a recorded change a move, while an untouched one yields nothing. An entry created and
        // deleted within the batch leaves no trace.
        for (const ReplayEntry& entry : s.replay) {
            const bool is_base = entry.base_index != UINT64_MAX;
            if (is_base && !entry.live) s.entry_mutations.push_back({entry.base_index, kNone, kNone, true});
            else if (is_base && entry.name_change != kNone)
                s.entry_mutations.push_back({entry.base_index, entry.name_change, kNone, false});
            else if (!is_base && entry.live) s.file_creates.push_back({frn, entry.name_change, kNone});
        }
        run = run_end;
    }
    if (refused) return make_error(std::move(*refused));

    // files() walks the base once with a single cursor into the mutations, so they must be in
    // index order. Slots are given only after this sort, so their order is the one for_each_slot
    // visits them in.
    std::sort(s.entry_mutations.begin(), s.entry_mutations.end(),
              [](const EntryMutation& a, const EntryMutation& b) { return a.index < b.index; });
    uint32_t slots = 0;
    auto give_slot = [&](uint32_t& slot) -> Result<void> {
        if (slots == kNone) return make_error("增量名称数量超过 u32");
        slot = slots++;
        return {};
    };
    for (EntryMutation& m : s.entry_mutations) {
        if (m.deleted) continue;
        if (auto given = give_slot(m.name_slot); !given) return std::move(given).take_error();
    }
    for (FileCreate& c : s.file_creates) {
        if (auto given = give_slot(c.name_slot); !given) return std::move(given).take_error();
    }
    s.new_names.resize(slots);
    // This is the count before the batch. DeltaSections adjusts it for deletions and creates.
    return live_files;
}

// The sections of the delta file: the base's, with the planned names appended and the planned entry
// changes applied. Every size is known before the first byte is written (place_names gives the new names
// theirs), so that the file is checksummed as it is written.
class DeltaSections {
public:
    // Moves do not alter the live count: 100 live files with 3 deleted and 5 created give 102. The
    // flat view is dereferenced here, so the base must offer one.
    DeltaSections(const MappedDatabase& base, std::span<const UsnChange> changes, FileChangeScratch& scratch,
                  uint64_t base_live_files)
        : base_(base), view_(*base.flat_view()), changes_(changes), s_(scratch), live_files_(base_live_files) {
        for (const EntryMutation& m : s_.entry_mutations) live_files_ -= m.deleted ? 1 : 0;
        live_files_ += s_.file_creates.size();
    }

    // Gives each new name its place in both arenas, all the names first, checking each arena's limits.
    Result<void> place_names() {
        // for_each_slot cannot be stopped, so after the first failure the remaining visits return
        // at once and that first error is the one reported.
        std::optional<Error> failed;
        // New names follow the base's arena. After 1000 base bytes, names of 8 and 5 bytes get the
        // offsets 1000 and 1008, and the length becomes 1013.
        names_len_ = view_.names.size();
        for_each_slot([&](uint32_t slot, std::string_view name) {
            if (failed) return;
            if (name.size() > kNameLimit) failed = make_error("增量文件名过长");
            else if (names_len_ + name.size() >= kArenaLimit) failed = make_error("名称 arena 超过 4GiB");
            if (failed) return;
            NewNameRecord& record = s_.new_names[slot];
            record.name_offset = static_cast<uint32_t>(names_len_);
            record.name_len = static_cast<uint16_t>(name.size());
            names_len_ += name.size();
        });
        lower_len_ = view_.names_lower.size();
        for_each_slot([&](uint32_t slot, std::string_view name) {
            if (failed) return;
            // The lower-case text is made here for its length alone and made again in lower_names.
            // This avoids holding the lower-case text of the whole batch in memory.
            const size_t lower = lower_name(name).size();
            if (lower > kNameLimit) failed = make_error("增量小写文件名过长");
            else if (lower_len_ + lower >= kArenaLimit) failed = make_error("小写名称 arena 超过 4GiB");
            if (failed) return;
            NewNameRecord& record = s_.new_names[slot];
            record.lower_name_offset = static_cast<uint32_t>(lower_len_);
            record.lower_name_len = static_cast<uint16_t>(lower);
            lower_len_ += lower;
        });
        if (failed) return std::move(*failed);
        return {};
    }

    // Reads the lengths place_names has computed, so it must be called after it. The figures have
    // to equal what the section methods below write.
    mmap_index::SectionSizes sizes() const {
        return {names_len_,
                lower_len_,
                view_.files.size() + s_.file_creates.size(),
                view_.dirs.size(),
                base_.dir_map().size(),
                view_.dir_path_arena.size(),
                view_.dir_path_index.size()};
    }

    // The names go out in the order in which place_names visited them. Any other order would leave
    // the recorded offsets pointing into the wrong names.
    Result<uint64_t> names(IndexWriter& out) {
        out.bytes(view_.names, "复制名称 arena 失败");
        for_each_slot([&](uint32_t, std::string_view name) { out.bytes(name, "追加名称失败"); });
        return names_len_;
    }

    Result<uint64_t> lower_names(IndexWriter& out) {
        out.bytes(view_.names_lower, "复制小写 arena 失败");
        for_each_slot([&](uint32_t, std::string_view name) { out.bytes(lower_name(name), "追加小写名称失败"); });
        return lower_len_;
    }

    Result<uint64_t> files(IndexWriter& out) {
        if (s_.entry_batch.capacity() == 0) s_.entry_batch.reserve(kDefaultEntryBatch);
        // Using the capacity as the batch size means that neither the assign nor the push_backs
        // below reallocate.
        const size_t batch = s_.entry_batch.capacity();
        // Each batch is the base's entries copied at once, their padding cleared, the changes to its
        // range applied.
        auto mutation = s_.entry_mutations.begin();
        for (size_t first = 0; first < view_.files.size(); first += batch) {
            const size_t end = std::min(view_.files.size(), first + batch);
            s_.entry_batch.assign(view_.files.begin() + static_cast<ptrdiff_t>(first),
                                  view_.files.begin() + static_cast<ptrdiff_t>(end));
            for (DiskEntry& e : s_.entry_batch) std::memset(e.reserved, 0, sizeof e.reserved);
            // The cursor carries over from batch to batch. With batches of 512, the mutation of
            // entry 600 is applied in the second one, at position 88.
            for (; mutation != s_.entry_mutations.end() && mutation->index < end; ++mutation)
                apply(*mutation, s_.entry_batch[mutation->index - first]);
            flush_batch(out, "写入变更文件条目失败");
        }
        // Created files go after the base's entries, so each base entry keeps its index.
        for (const FileCreate& c : s_.file_creates) {
            DiskEntry e;
            e.frn = c.frn;
            e.parent_frn = named_by(changes_[c.name_source_change]).parent;
            take_names(e, c.name_slot);
            s_.entry_batch.push_back(e);
            if (s_.entry_batch.size() == batch) flush_batch(out, "追加文件条目失败");
        }
        flush_batch(out, "追加文件条目失败");
        return view_.files.size() + s_.file_creates.size();
    }

    // Copied unchanged, like the directory map and both path sections that follow, because
    // plan_delta refuses a batch with a directory change.
    Result<uint64_t> dirs(IndexWriter& out) {
        out.bytes(bytes_of(view_.dirs), "复制目录条目失败");
        return view_.dirs.size();
    }
    Result<uint64_t> dir_map(IndexWriter& out) {
        out.bytes(bytes_of(base_.dir_map()), "复制 FRN map 失败");
        return base_.dir_map().size();
    }
    Result<uint64_t> path_arena(IndexWriter& out) {
        out.bytes(view_.dir_path_arena, "复制路径 arena 失败");
        return view_.dir_path_arena.size();
    }
    Result<uint64_t> path_index(IndexWriter& out) {
        out.bytes(bytes_of(view_.dir_path_index), "复制路径索引失败");
        return view_.dir_path_index.size();
    }

    mmap_index::RecordedCounts recorded_counts() const {
        const uint64_t dirs = base_.header().recorded_dir_count;
        return {live_files_ + dirs, live_files_, dirs};
    }
    double build_secs() const { return 0.0; }

private:
    // The new names in slot order: the moved base entries' (by index), then the created files'.
    template <class Visit>
    void for_each_slot(Visit&& visit) {
        // A deleted entry has kNone for its change and slot, so it has to be skipped before
        // changes_ is indexed.
        for (const EntryMutation& m : s_.entry_mutations)
            if (!m.deleted) visit(m.name_slot, named_by(changes_[m.name_change]).name);
        for (const FileCreate& c : s_.file_creates) visit(c.name_slot, named_by(changes_[c.name_source_change]).name);
    }

    // The lower-case text of a new name; valid until the next call.
    std::string_view lower_name(std::string_view name) {
        // One buffer is reused for each name, so a result has to be measured or written before the
        // next name is asked for.
        lower_ = name.empty() ? std::string() : unicode::lower_full(name);
        return lower_;
    }

    // A deleted entry keeps its name and parent and only gains the flag. A moved one takes both
    // from its last naming change.
    void apply(const EntryMutation& m, DiskEntry& e) const {
        if (m.deleted) {
            e.flags |= kEntryDeleted;
            return;
        }
        e.parent_frn = named_by(changes_[m.name_change]).parent;
        take_names(e, m.name_slot);
        e.flags &= static_cast<uint8_t>(~kEntryDeleted);
    }

    void take_names(DiskEntry& e, uint32_t slot) const {
        const NewNameRecord& r = s_.new_names[slot];
        e.name_offset = r.name_offset;
        e.lower_offset = r.lower_name_offset;
        e.name_len = r.name_len;
        e.lower_len = r.lower_name_len;
    }

    void flush_batch(IndexWriter& out, std::string_view step) {
        if (!s_.entry_batch.empty()) out.bytes(bytes_of(std::span<const DiskEntry>(s_.entry_batch)), step);
        // clear keeps the capacity, on which the batch size in files() rests.
        s_.entry_batch.clear();
    }

    const MappedDatabase& base_;
    const FlatView view_;
    std::span<const UsnChange> changes_;
    FileChangeScratch& s_;
    std::string lower_;
    uint64_t live_files_;
    uint64_t names_len_ = 0;
    uint64_t lower_len_ = 0;
};

constexpr std::string_view kPositionStep = "读取写入位置失败";
constexpr mmap_index::LayoutSteps kDeltaLayoutSteps{
    "预留增量 mmap 头部失败", kPositionStep, kPositionStep, kPositionStep, kPositionStep, kPositionStep,
    kPositionStep, kPositionStep, "读取增量 mmap 长度失败", "回写增量 mmap 头部失败", "写入增量 mmap 头部失败",
    "同步增量 mmap 失败"};
constexpr mmap_index::FileSteps kDeltaFileSteps{"创建增量 mmap 目录失败", "创建增量 mmap 临时文件失败",
                                                "提交增量 mmap 文件失败"};

// Empties the lists but keeps their storage for the next delta.
void clear(FileChangeScratch& s) {
    s.change_indexes.clear();
    s.base_entries.clear();
    s.replay.clear();
    s.entry_mutations.clear();
    s.file_creates.clear();
    s.new_names.clear();
    s.entry_batch.clear();
}

}  // namespace

Result<GenerationStore::WrittenData> write_file_delta_index(const std::string& path, const MappedDatabase& base,
                                                            std::span<const UsnChange> changes) {
    SharedFileChangeScratch& shared = file_change_scratch();
    // Held until the function returns, through the writing as well, because the sections read the
    // scratch to the end. Callers that share the scratch therefore write one at a time.
    MutexLock held(shared.mutex);
    FileChangeScratch& scratch = shared.scratch;
    // Done on entry and not on exit, so what an earlier call left behind by returning with an
    // error cannot leak into this plan.
    clear(scratch);
    auto live_files = plan_delta(base, changes, scratch);
    if (!live_files) return std::move(live_files).take_error();
    DeltaSections sections(base, changes, scratch, *live_files);
    // All refusals of the plan and of the name limits come before write_index_file is called, so a
    // batch refused there has written nothing to path.
    if (auto placed = sections.place_names(); !placed) return std::move(placed).take_error();
    auto written = mmap_index::write_index_file(path, sections, kDeltaFileSteps, kDeltaLayoutSteps);
    if (!written) return std::move(written).take_error();
    return GenerationStore::WrittenData{written->length, hash_text(*written->checksum)};
}

Result<GenerationMetadata> commit_file_delta(const GenerationStore& store, const MappedDatabase& base,
                                             std::span<const UsnChange> changes, GenerationMetadata metadata) {
    // The store supplies the path and calls back for the data. A refused batch thus reaches the
    // store as the callback's error.
    return store.commit_with_fault(
        std::move(metadata), [&](const std::string& path) { return write_file_delta_index(path, base, changes); },
        GenerationStore::kFileDeltaSteps);
}

}  // namespace norvex
