/*
 * Presents a base database and the changes made since as one searchable view, without writing to
 * the base. Indexes below the base's length mean base entries and higher ones mean overlay
 * entries; deletions are kept as sets of hidden indexes or a cleared live flag, so positions never
 * shift. apply_changes copies the overlay, replays a batch into the copy and returns it read-only,
 * so a reader of the older overlay is undisturbed. Successive overlays share their file batches
 * and one locked scratch table, which finds the entries of the batch's file numbers in a single
 * pass. Directory paths are stored in lower case and recomputed after a directory delete or
 * rename.
 */
#include "live/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "base/unicode.hpp"
#include "db/path_index.hpp"

namespace norvex {

namespace {

// Overlay indexes are stored in 32 bits, so the last one allowed is 4294967295; add_file and
// add_dir refuse to go past it.
constexpr uint64_t kIndexLimit = uint64_t{1} << 32;
constexpr size_t kScratchReserve = 10000;
constexpr char kPathSeparator = '\\';

constexpr std::string_view kScratchPoisoned = "continuous overlay 文件候选 scratch 锁已损坏";
constexpr std::string_view kFileCountLimit = "continuous overlay 文件数超过 u32 上限";
constexpr std::string_view kDirCountLimit = "continuous overlay 目录数超过 u32 上限";
constexpr std::string_view kDirIndexLimit = "continuous overlay 目录索引超过 u32 上限";

// A name of 70000 bytes is reported as 65535. The text is not cut, since name() and name_lower()
// reach overlay names through the index and not through this length.
uint16_t saturate16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX)); }

// The test subtracts instead of adding, so it cannot overflow itself; a sum past the range stays
// at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Gives 0 where a plain subtraction would wrap: 3 and 5 give 0, not a huge count.
uint64_t floored_difference(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// An overlay entry as the read interface hands it out: its offsets are its overlay index, not arena offsets.
CompactEntry overlay_entry(uint64_t frn, uint64_t parent, uint64_t index, std::string_view name, std::string_view lower,
                           uint8_t flags) {
    CompactEntry e;
    e.frn = frn;
    e.parent_frn = parent;
    // The cast loses nothing, as both add functions stop before index 2^32.
    e.name_offset = e.lower_offset = static_cast<uint32_t>(index);
    e.name_len = saturate16(name.size());
    e.lower_len = saturate16(lower.size());
    e.flags = flags;
    return e;
}

// Used for file names; directory names go through unicode::lower_full in add_dir instead, so the
// two kinds are lowered by different functions.
std::string lower_per_code_point(std::string_view name) {
    std::string lower;
    lower.reserve(name.size());
    unicode::append_lower_per_code_point(name, lower);
    return lower;
}

// A base file (index into the base) or an overlay file (overlay file index).
struct FileCandidate {
    bool overlay = false;
    uint64_t index = 0;
};

// The candidates of one file number, overlay files before base files, each group in index order: the
// first inline, the others in a vector.
class CandidateList {
public:
    // A number with a single candidate, as a file with one name has, costs no heap allocation.
    void push_back(FileCandidate c) {
        if (size_++ == 0) first_ = c;
        else rest_.push_back(c);
    }
    size_t size() const { return size_; }
    // The caller keeps i below size(). The third candidate, i = 2, is rest_[1], because the first
    // lives outside the vector.
    FileCandidate operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }

private:
    size_t size_ = 0;
    FileCandidate first_;
    std::vector<FileCandidate> rest_;
};

}  // namespace

// `poisoned` is set when an internal error left apply_changes while it held the mutex: the table may be
// half-filled, and the chain's later batches fail rather than trust it.
struct CandidateScratch {
    CandidateScratch() { table.reserve(kScratchReserve); }

    Mutex mutex;
    bool poisoned GUARDED_BY(mutex) = false;
    std::unordered_map<uint64_t, CandidateList> table GUARDED_BY(mutex);
};

// Packs both texts into one buffer, the name first and its lower-case form right after it, either
// in the object or in one heap block.
OverlayNames::OverlayNames(std::string_view name, std::string_view lower) : inline_{} {
    // The second test relies on the first: once the name fits, the subtraction cannot wrap, and
    // the two lengths together fit in 32 bits.
    if (name.size() > UINT32_MAX || lower.size() > UINT32_MAX - name.size())
        throw InvariantError("internal error: overlay name too long");
    name_len_ = static_cast<uint32_t>(name.size());
    lower_len_ = static_cast<uint32_t>(lower.size());
    // The lengths must be set by now, because they decide whether the text is inline.
    char* out = inline_;
    if (!is_inline()) out = heap_ = new char[name.size() + lower.size()];
    std::memcpy(out, name.data(), name.size());
    std::memcpy(out + name.size(), lower.data(), lower.size());
}

OverlayNames::OverlayNames(OverlayNames&& other) noexcept : name_len_(other.name_len_), lower_len_(other.lower_len_) {
    // The bytes hold either the text or the heap pointer, so one copy moves both forms.
    std::memcpy(inline_, other.inline_, kInlineCapacity);
    // With zero lengths the source counts as inline, so its destructor does not free the block
    // that now belongs to this object.
    other.name_len_ = other.lower_len_ = 0;
}

// The argument is taken by value and swapped with this object; the old buffer leaves with it and
// is freed by its destructor. Lengths and bytes must be swapped together, or a pointer would be
// read as text.
OverlayNames& OverlayNames::operator=(OverlayNames other) noexcept {
    std::swap(name_len_, other.name_len_);
    std::swap(lower_len_, other.lower_len_);
    char bytes[kInlineCapacity];
    std::memcpy(bytes, inline_, kInlineCapacity);
    std::memcpy(inline_, other.inline_, kInlineCapacity);
    std::memcpy(other.inline_, bytes, kInlineCapacity);
    return *this;
}

OverlayNames::~OverlayNames() {
    if (!is_inline()) delete[] heap_;
}

// The base's lengths are read once because they are the border between base and overlay indexes,
// and must stay fixed for the whole chain. The scratch table made here is shared by the overlays
// derived from this one.
ContinuousOverlay::ContinuousOverlay(DatabaseHandle base)
    : base_(std::move(base)),
      base_file_len_(base_->file_len()),
      base_dir_len_(base_->dir_len()),
      candidate_scratch_(std::make_shared<CandidateScratch>()) {}

const OverlayFileEntry& ContinuousOverlay::overlay_file(uint64_t j) const {
    if (j >= overlay_file_len_) throw InvariantError("overlay file index out of bounds: " + std::to_string(j));
    // Finds the first batch that starts after j and steps back one. With batches starting at 0, 5
    // and 9, j = 7 finds the one at 9, steps back to 5 and reads position 2. Stepping back is
    // valid because the first batch starts at 0.
    auto batch = std::upper_bound(file_batches_.begin(), file_batches_.end(), j,
                                  [](uint64_t index, const FileBatchRef& b) { return index < b.start; });
    const FileBatchRef& ref = *(batch - 1);
    if (j - ref.start >= ref.entries->size()) throw InvariantError("overlay file index out of bounds: " + std::to_string(j));
    return (*ref.entries)[j - ref.start];
}

CompactEntry ContinuousOverlay::file_entry(uint64_t index) const {
    if (index < base_file_len_) {
        CompactEntry e = base_->file_entry(index);
        // The flag is set on the returned copy; the base entry itself stays unmarked, so code that
        // reads the base directly must consult deleted_base_files_ too.
        if (deleted_base_files_.contains(index)) e.flags |= kEntryDeleted;
        return e;
    }
    const uint64_t j = index - base_file_len_;
    const OverlayFileEntry& f = overlay_file(j);
    // The entry carries j and not the view's index, since name() uses the offset to find the
    // overlay file again.
    return overlay_entry(f.frn, f.parent_frn, j, f.name(), f.name_lower(),
                         kOverlayFileRecord | (deleted_overlay_files_.contains(j) ? kEntryDeleted : 0));
}

CompactEntry ContinuousOverlay::dir_entry(uint64_t index) const {
    if (index < base_dir_len_) {
        CompactEntry e = base_->dir_entry(index);
        if (deleted_base_dirs_.contains(index)) e.flags |= kEntryDeleted;
        return e;
    }
    const uint64_t k = index - base_dir_len_;
    if (k >= dir_records_.size()) throw InvariantError("internal error: directory index out of range");
    const OverlayDirRecord& r = dir_records_[k];
    return overlay_entry(r.frn, r.parent_frn, k, r.name, r.name_lower, kOverlayDirRecord | (r.live ? 0 : kEntryDeleted));
}

// A live overlay record takes precedence over a base directory of the same number. Without one,
// the base's answer holds unless that directory is hidden here. The sum in the cast fits, as
// add_dir checks it against the 32-bit limit.
std::optional<uint32_t> ContinuousOverlay::dir_index_by_frn(uint64_t frn) const {
    if (auto it = overlay_dir_by_frn_.find(frn); it != overlay_dir_by_frn_.end() && dir_records_[it->second].live)
        return static_cast<uint32_t>(base_dir_len_ + it->second);
    auto i = base_->dir_index_by_frn(frn);
    if (!i || deleted_base_dirs_.contains(*i)) return std::nullopt;
    return i;
}

// The overlay flags must be tested before the base is asked: for overlay entries name_offset is a
// record or file index, and the base would take it for an arena offset.
std::string_view ContinuousOverlay::name(const CompactEntry& entry) const {
    if (entry.flags & kOverlayDirRecord) {
        if (entry.name_offset >= dir_records_.size()) throw InvariantError("internal error: directory index out of range");
        return dir_records_[entry.name_offset].name;
    }
    if (entry.flags & kOverlayFileRecord) return overlay_file(entry.name_offset).name();
    return base_->name(entry);
}

std::string_view ContinuousOverlay::name_lower(const CompactEntry& entry) const {
    if (entry.flags & kOverlayDirRecord) {
        if (entry.name_offset >= dir_records_.size()) throw InvariantError("internal error: directory index out of range");
        return dir_records_[entry.name_offset].name_lower;
    }
    if (entry.flags & kOverlayFileRecord) return overlay_file(entry.name_offset).name_lower();
    return base_->name_lower(entry);
}

std::string_view ContinuousOverlay::dir_path_lower_at(uint32_t dir_index) const {
    if (dir_index < base_dir_len_) {
        // An override is the base directory's path after a change to it or to a directory above
        // it, so it must win over the path stored in the base.
        if (auto it = base_dir_path_overrides_.find(dir_index); it != base_dir_path_overrides_.end()) return it->second;
        return base_->dir_path_lower_at(dir_index);
    }
    const uint64_t k = dir_index - base_dir_len_;
    if (k >= dir_records_.size()) throw InvariantError("internal error: directory path index out of range");
    return dir_records_[k].path_lower;
}

uint64_t ContinuousOverlay::file_count() const {
    return floored_difference(overlay_file_len_, deleted_overlay_files_.cardinality()) +
           floored_difference(base_->file_count(), deleted_base_files_.cardinality());
}

// Dead records stay in dir_records_ to keep later indexes valid, so the live ones have to be
// counted one by one.
uint64_t ContinuousOverlay::dir_count() const {
    const uint64_t live = static_cast<uint64_t>(
        std::count_if(dir_records_.begin(), dir_records_.end(), [](const OverlayDirRecord& r) { return r.live; }));
    return live + floored_difference(base_->dir_count(), deleted_base_dirs_.size());
}

// An estimate: fixed charges per item plus text lengths or capacities. It walks each overlay file,
// so its cost grows with the overlay, and a batch shared by several overlays is counted in full in
// each of them.
uint64_t ContinuousOverlay::estimate_bytes_without_scratch() const {
    uint64_t bytes = 0;
    for (const FileBatchRef& batch : file_batches_)
        for (const OverlayFileEntry& f : *batch.entries)
            bytes = saturating_add(bytes, 64 + f.name().size() + f.name_lower().size());
    for (const OverlayDirRecord& r : dir_records_)
        bytes = saturating_add(bytes, 96 + r.name.capacity() + r.name_lower.capacity() + r.path_lower.capacity());
    for (const auto& [index, path] : base_dir_path_overrides_) bytes = saturating_add(bytes, path.capacity());
    bytes = saturating_add(bytes, 16 * uint64_t{file_batches_.capacity()});
    bytes = saturating_add(bytes, 16 * uint64_t{overlay_dir_by_frn_.size()});
    bytes = saturating_add(bytes, deleted_base_files_.getSizeInBytes());
    bytes = saturating_add(bytes, deleted_overlay_files_.getSizeInBytes());
    return saturating_add(bytes, 8 * uint64_t{deleted_base_dirs_.size()});
}

// Takes the scratch mutex, so it waits while a batch is being applied anywhere in the chain. A
// poisoned table is left out of the estimate.
MemoryEstimate ContinuousOverlay::memory_usage() const {
    MemoryEstimate estimate;
    estimate.bytes = estimate_bytes_without_scratch();
    {
        CandidateScratch& scratch = *candidate_scratch_;
        MutexLock lock(scratch.mutex);
        // Entries plus the slots still free before the table must grow.
        if (!scratch.poisoned)
            estimate.bytes = saturating_add(
                estimate.bytes,
                32 * static_cast<uint64_t>(static_cast<double>(scratch.table.bucket_count()) * scratch.table.max_load_factor()));
    }
    // Counts stored items and not live entries: dead directory records and hidden overlay files
    // are included.
    estimate.entries = dir_records_.size() + deleted_base_dirs_.size() + overlay_file_len_ + deleted_base_files_.cardinality();
    return estimate;
}

// Leaves the scratch table out and so needs no lock, unlike memory_usage.
uint64_t ContinuousOverlay::memory_bytes() const {
    return saturating_add(base_->memory_bytes(), estimate_bytes_without_scratch());
}

// Gives nothing when the base has no flat view; the caller then has to read through the entry
// functions.
std::optional<LayeredView> ContinuousOverlay::layered_view() const {
    if (!base_->flat_view()) return std::nullopt;
    const LayerMarks& marks = layer_marks_.get([this] { return build_layer_marks(); });
    return LayeredView{base_.get(), marks.hidden_files, marks.changed_dirs, marks.rootless_files_changed, marks.added_paths};
}

// Builds bitmaps with one bit per base index, rounded up to whole words: 130 files need 3 words,
// and index 70 is bit 6 of word 1.
ContinuousOverlay::LayerMarks ContinuousOverlay::build_layer_marks() const {
    LayerMarks marks;
    marks.hidden_files.assign((base_file_len_ + 63) / 64, 0);
    marks.changed_dirs.assign((base_dir_len_ + 63) / 64, 0);
    auto mark = [](std::vector<uint64_t>& bits, uint64_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); };
    // The set's iterate takes a plain function pointer, so the lambda captures nothing and the
    // bitmap comes in through the void pointer. Returning true keeps the iteration going.
    deleted_base_files_.iterate(
        [](uint64_t i, void* bits) {
            auto& hidden = *static_cast<std::vector<uint64_t>*>(bits);
            if (i / 64 < hidden.size()) hidden[i / 64] |= uint64_t{1} << (i % 64);
            return true;
        },
        &marks.hidden_files);
    for (uint64_t d : deleted_base_dirs_)
        if (d < base_dir_len_) mark(marks.changed_dirs, d);
    // A directory with an override counts as changed even if its own entry is untouched, because a
    // rename above it alters its path.
    for (const auto& [d, path] : base_dir_path_overrides_) {
        if (d < base_dir_len_) mark(marks.changed_dirs, d);
        marks.added_paths += path;
    }
    // A number the overlay resolves to one of its records no longer leads to the base's directory.
    for (const auto& [frn, k] : overlay_dir_by_frn_) {
        if (!dir_records_[k].live) continue;
        // If the base had no directory for this number, there is no bit to set. Base files that
        // name it as their parent had no directory to resolve to and now have one, which the flag
        // reports.
        if (auto d = base_->dir_index_by_frn(frn); d && *d < base_dir_len_) mark(marks.changed_dirs, *d);
        else marks.rootless_files_changed = true;
    }
    for (const OverlayDirRecord& r : dir_records_)
        if (r.live) marks.added_paths += r.path_lower;
    return marks;
}

namespace {

// A bit per hash of the batch's file numbers, at least eight bits per number: the pass over every base
// file probes the table only for the few numbers whose bit is set.
class KeyFilter {
public:
    // Starts at 4096 bits and doubles until there are eight per key: 512 keys still fit in 4096,
    // 1000 keys take 8192. The size is thus a multiple of 64 and divides into whole words.
    explicit KeyFilter(const std::unordered_map<uint64_t, CandidateList>& keys) {
        while ((uint64_t{1} << bits_log2_) < keys.size() * 8) ++bits_log2_;
        bits_.assign((size_t{1} << bits_log2_) / 64, 0);
        for (const auto& [frn, unused] : keys) {
            const uint64_t bit = slot(frn);
            bits_[bit / 64] |= uint64_t{1} << (bit % 64);
        }
    }

    // False proves the number is not in the batch. True may come from another number with the same
    // slot, so the caller still has to look in the table.
    bool may_hold(uint64_t frn) const {
        const uint64_t bit = slot(frn);
        return (bits_[bit / 64] >> (bit % 64)) & 1;
    }

private:
    // The product wraps at 64 bits and its top bits_log2_ bits are the slot, which therefore stays
    // inside the bitmap. The shift stays below 64 because bits_log2_ starts at 12.
    uint64_t slot(uint64_t frn) const { return (frn * 0x9E3779B97F4A7C15ull) >> (64 - bits_log2_); }

    unsigned bits_log2_ = 12;
    std::vector<uint64_t> bits_;
};

}  // namespace

// One run of apply_changes: the successor being built, the chain's scratch table (locked by the caller)
// and whether a directory Delete or Rename asks for the paths to be recomputed.
class OverlayBatchApply {
public:
    OverlayBatchApply(ContinuousOverlay& next, std::unordered_map<uint64_t, CandidateList>& table)
        : o_(next), base_(*next.base_), table_(table) {}

    // Expects an emptied table. The keys are collected before the candidates so that one pass
    // serves the whole batch; the changes are then replayed in order, each seeing the effect of
    // those before it. The first error ends the run, and the caller drops the half-built
    // successor.
    Result<void> run(std::span<const UsnChange> changes) {
        collect_keys(changes);
        // A batch with directory or metadata changes alone has no keys and skips the pass over the
        // base's files.
        if (!table_.empty()) collect_candidates();
        for (const UsnChange& change : changes) {
            Result<void> applied = std::visit([&](const auto& c) { return apply(c); }, change.value);
            if (!applied) return applied;
        }
        // Creates of files that are already shown add nothing, so an opened batch can end up empty
        // and is not kept.
        if (new_batch_ && new_batch_->empty()) o_.file_batches_.pop_back();
        // Done once after the replay and not per change, since it visits the whole directory tree.
        if (recompute_) return recompute_paths();
        return {};
    }

    // Must come before run() when the batch can add files. The raw pointer is the writing handle
    // for this run, and the start is the current overlay length, which makes the new files follow
    // the older ones without a gap.
    void open_batch(uint64_t reserve) {
        auto batch = std::make_shared<OverlayFileBatch>();
        batch->reserve(reserve);
        new_batch_ = batch.get();
        o_.file_batches_.push_back({std::move(batch), o_.overlay_file_len_});
    }

private:
    struct Found {
        bool overlay = false;  // a record / an overlay file, else the base's
        uint64_t index = 0;
    };

    void collect_keys(std::span<const UsnChange> changes) {
        for (const UsnChange& change : changes) {
            std::visit(
                [&](const auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    // Metadata changes move no entry and need no candidates. A number that occurs
                    // several times in the batch still gets one list.
                    if constexpr (!std::is_same_v<C, UsnChange::Metadata>)
                        if (!c.is_dir) table_.try_emplace(c.frn);
                },
                change.value);
        }
    }

    void collect_candidates() {
        const KeyFilter filter(table_);
        // Overlay files go in before base files, and that order decides which of two matching
        // candidates a search returns.
        for (uint64_t j = 0; j < o_.overlay_file_len_; ++j) {
            const uint64_t frn = o_.overlay_file(j).frn;
            if (!filter.may_hold(frn) || o_.deleted_overlay_files_.contains(j)) continue;
            if (auto it = table_.find(frn); it != table_.end()) it->second.push_back({true, j});
        }
        auto add_base = [&](uint64_t i, const CompactEntry& e) {
            if (!filter.may_hold(e.frn) || (e.flags & kEntryDeleted)) return;
            auto it = table_.find(e.frn);
            if (it != table_.end() && !o_.deleted_base_files_.contains(i)) it->second.push_back({false, i});
        };
        // The flat array saves a call per file, but is used only if its size agrees with the
        // length recorded here; otherwise its positions might not be the view's indexes.
        if (auto flat = base_.flat_view(); flat && flat->files.size() == o_.base_file_len_) {
            for (uint64_t i = 0; i < flat->files.size(); ++i) add_base(i, flat->files[i]);
        } else {
            for (uint64_t i = 0; i < o_.base_file_len_; ++i) add_base(i, base_.file_entry(i));
        }
    }

    const CandidateList* candidates(uint64_t frn) const {
        auto it = table_.find(frn);
        return it == table_.end() ? nullptr : &it->second;
    }

    // Checked anew at each use, because an earlier change of the same batch may have hidden the
    // candidate while it stays in its list.
    bool candidate_live(FileCandidate c) const {
        if (c.overlay) return !o_.deleted_overlay_files_.contains(c.index);
        return !o_.deleted_base_files_.contains(c.index) && !base_.entry_is_deleted(base_.file_entry(c.index));
    }

    bool candidate_is(FileCandidate c, uint64_t frn, uint64_t parent, std::string_view name) const {
        if (c.overlay) {
            const OverlayFileEntry& f = o_.overlay_file(c.index);
            return f.frn == frn && f.parent_frn == parent && f.name() == name;
        }
        const CompactEntry e = base_.file_entry(c.index);
        return e.frn == frn && e.parent_frn == parent && base_.name(e) == name;
    }

    // Both the old parent and the exact name must match, so for a file with several names the
    // right one is picked.
    std::optional<FileCandidate> find_exact_file(uint64_t frn, uint64_t parent, std::string_view name) const {
        const CandidateList* list = candidates(frn);
        if (!list) return std::nullopt;
        for (size_t i = 0; i < list->size(); ++i) {
            const FileCandidate c = (*list)[i];
            if (candidate_live(c) && candidate_is(c, frn, parent, name)) return c;
        }
        return std::nullopt;
    }

    // Only the index is recorded. The overlay file itself cannot be removed, since its batch may
    // be shared with older overlays.
    void hide_file(FileCandidate c) {
        (c.overlay ? o_.deleted_overlay_files_ : o_.deleted_base_files_).add(c.index);
    }

    Result<void> add_file(uint64_t frn, uint64_t parent, std::string_view name) {
        // The file is already shown at this place, so a repeated create succeeds without adding a
        // second entry.
        if (find_exact_file(frn, parent, name)) return {};
        if (o_.overlay_file_len_ >= kIndexLimit) return make_error(std::string(kFileCountLimit));
        if (!new_batch_ || o_.file_batches_.empty() || o_.file_batches_.back().entries.get() != new_batch_)
            throw InvariantError("overlay file batch must be initialized before append");
        // The batch is still being written, so no other overlay may hold it yet; a second owner
        // could see it grow.
        if (o_.file_batches_.back().entries.use_count() != 1)
            throw InvariantError("new overlay file batch must have a single owner");
        new_batch_->push_back(OverlayFileEntry{frn, parent, OverlayNames(name, lower_per_code_point(name))});
        const uint64_t j = o_.overlay_file_len_++;
        // Lets later changes of the same batch find the new file, as when a file is created as "a"
        // and then renamed to "b". It lands at the end of the list, after the base candidates.
        if (auto it = table_.find(frn); it != table_.end()) it->second.push_back({true, j});
        return {};
    }

    // Looks up by number alone, for callers that do not know the directory's name or parent.
    std::optional<Found> find_live_dir(uint64_t frn) const {
        if (auto it = o_.overlay_dir_by_frn_.find(frn); it != o_.overlay_dir_by_frn_.end() && o_.dir_records_[it->second].live)
            return Found{true, it->second};
        auto i = base_.dir_index_by_frn(frn);
        if (!i || o_.deleted_base_dirs_.contains(*i) || base_.entry_is_deleted(base_.dir_entry(*i))) return std::nullopt;
        return Found{false, *i};
    }

    // A record that does not match does not end the search. If the base holds number 7 as "old"
    // and the overlay holds it as "new", a delete of "old" still reaches the base entry.
    std::optional<Found> find_exact_dir(uint64_t frn, uint64_t parent, std::string_view name) const {
        if (auto it = o_.overlay_dir_by_frn_.find(frn); it != o_.overlay_dir_by_frn_.end()) {
            const OverlayDirRecord& r = o_.dir_records_[it->second];
            if (r.live && r.parent_frn == parent && r.name == name) return Found{true, it->second};
        }
        auto i = base_.dir_index_by_frn(frn);
        if (!i || o_.deleted_base_dirs_.contains(*i)) return std::nullopt;
        const CompactEntry e = base_.dir_entry(*i);
        if (base_.entry_is_deleted(e) || e.parent_frn != parent || base_.name(e) != name) return std::nullopt;
        return Found{false, *i};
    }

    // A base directory is hidden by index, while a record loses its live flag and keeps its slot.
    // The number is unmapped only if it still leads to this record, so that a newer record keeps
    // its mapping.
    void hide_dir(Found d) {
        if (!d.overlay) {
            o_.deleted_base_dirs_.insert(d.index);
            return;
        }
        OverlayDirRecord& r = o_.dir_records_[d.index];
        r.live = false;
        if (auto it = o_.overlay_dir_by_frn_.find(r.frn); it != o_.overlay_dir_by_frn_.end() && it->second == d.index)
            o_.overlay_dir_by_frn_.erase(it);
    }

    // Returns an empty path for a number without a live directory; add_dir then starts the new
    // path with the directory's own name.
    std::string live_dir_path(uint64_t frn) const {
        auto d = find_live_dir(frn);
        if (!d) return {};
        if (d->overlay) return o_.dir_records_[d->index].path_lower;
        const auto index = static_cast<uint32_t>(d->index);
        if (auto it = o_.base_dir_path_overrides_.find(index); it != o_.base_dir_path_overrides_.end()) return it->second;
        return std::string(base_.dir_path_lower_at(index));
    }

    Result<void> add_dir(uint64_t frn, uint64_t parent, std::string_view name) {
        if (find_exact_dir(frn, parent, name)) return {};
        const uint64_t k = o_.dir_records_.size();
        if (k >= kIndexLimit) return make_error(std::string(kDirCountLimit));
        // The record's position k may fit while its index in the view, k plus the base's length,
        // does not, so both are checked.
        if (k + o_.base_dir_len_ >= kIndexLimit) return make_error(std::string(kDirIndexLimit));
        OverlayDirRecord r;
        r.name = std::string(name);
        r.name_lower = unicode::lower_full(name);
        // Uses the parent's path as it stands at this point of the replay. A parent at "users" and
        // the name "Docs" give "users\docs"; an empty parent path gives "docs" with no leading
        // separator.
        r.path_lower = live_dir_path(parent);
        if (!r.path_lower.empty() && !r.name_lower.empty()) r.path_lower.push_back(kPathSeparator);
        r.path_lower += r.name_lower;
        r.frn = frn;
        r.parent_frn = parent;
        o_.dir_records_.push_back(std::move(r));
        o_.overlay_dir_by_frn_[frn] = static_cast<uint32_t>(k);
        return {};
    }

    static bool without_old_name(const UsnChange::Rename& c) { return c.old_name.empty() && c.old_parent_frn == 0; }

    Result<void> apply(const UsnChange::Metadata&) { return {}; }

    Result<void> apply(const UsnChange::Create& c) {
        return c.is_dir ? add_dir(c.frn, c.parent_frn, c.name) : add_file(c.frn, c.parent_frn, c.name);
    }

    Result<void> apply(const UsnChange::Delete& c) {
        if (c.is_dir) {
            // Set even when the directory is not found; the change itself is then passed over as a
            // success.
            recompute_ = true;
            if (auto d = find_exact_dir(c.frn, c.parent_frn, c.name)) hide_dir(*d);
        } else if (auto f = find_exact_file(c.frn, c.parent_frn, c.name)) {
            hide_file(*f);
        }
        return {};
    }

    Result<void> apply(const UsnChange::Rename& c) { return c.is_dir ? rename_dir(c) : rename_file(c); }

    Result<void> rename_dir(const UsnChange::Rename& c) {
        // The old place is unknown but the new one is already shown, so there is nothing to move.
        if (without_old_name(c) && find_exact_dir(c.frn, c.new_parent_frn, c.new_name)) {
            recompute_ = true;
            return {};
        }
        auto source = find_exact_dir(c.frn, c.old_parent_frn, c.old_name);
        // Falling back to the number alone is unambiguous here, as the lookup yields one directory
        // per number; rename_file has to check for several.
        if (!source) source = find_live_dir(c.frn);
        // The source is hidden before the add. In a rename to the place it already holds, add_dir
        // would otherwise find it, add nothing, and the hiding would then lose the directory. With
        // no source the rename acts as a create.
        if (source) hide_dir(*source);
        if (auto added = add_dir(c.frn, c.new_parent_frn, c.new_name); !added) return added;
        // Directories below the renamed one still carry its old path until recompute_paths runs.
        recompute_ = true;
        return {};
    }

    Result<void> rename_file(const UsnChange::Rename& c) {
        if (without_old_name(c) && find_exact_file(c.frn, c.new_parent_frn, c.new_name)) return {};
        auto source = find_exact_file(c.frn, c.old_parent_frn, c.old_name);
        if (!source) {
            // When the old place matches nothing, the file's sole live entry is taken as the
            // source. A file may have several hard links under one number, so a second live entry
            // makes the choice ambiguous and fails the batch.
            if (const CandidateList* list = candidates(c.frn)) {
                for (size_t i = 0; i < list->size(); ++i) {
                    if (!candidate_live((*list)[i])) continue;
                    if (source)
                        return make_error("rename source 无法唯一定位: frn=" + std::to_string(c.frn) +
                                          ", name=" + std::string(c.old_name.view()));
                    source = (*list)[i];
                }
            }
        }
        // Hidden before the add for the same reason as in rename_dir: a rename to its own place
        // must end with one live entry, not none.
        if (source) hide_file(*source);
        return add_file(c.frn, c.new_parent_frn, c.new_name);
    }

    // Brings every directory path of the view up to date: each directory's path is computed once from
    // its chain of parents, then stored where it differs from what the view held.
    Result<void> recompute_paths() {
        struct Node {
            uint64_t parent;
            std::string_view lower;
            uint64_t walk = 0;  // the last walk up that met it, to find cycles
        };
        // The nodes view names owned by the base and by dir_records_, so no record may be added
        // while this map is in use; the loop at the end writes only path_lower.
        std::unordered_map<uint64_t, Node> parents;
        parents.reserve(o_.base_dir_len_ + o_.dir_records_.size());
        for (uint64_t i = 0; i < o_.base_dir_len_; ++i) {
            if (o_.deleted_base_dirs_.contains(i)) continue;
            const CompactEntry e = base_.dir_entry(i);
            if (!base_.entry_is_deleted(e)) parents.insert_or_assign(e.frn, Node{e.parent_frn, base_.name_lower(e)});
        }
        // Entered after the base directories so that a live record replaces the base's node for
        // the same number.
        for (const OverlayDirRecord& r : o_.dir_records_)
            if (r.live) parents.insert_or_assign(r.frn, Node{r.parent_frn, r.name_lower});

        std::unordered_map<uint64_t, std::string> paths;
        paths.reserve(parents.size());
        std::vector<uint64_t> chain;
        // Raised before each walk, so a node's initial 0 never equals the current walk.
        uint64_t walk = 0;
        for (auto& [number, unused] : parents) {
            ++walk;
            chain.clear();
            std::string path;
            for (uint64_t current = number;;) {
                // The climb ends at a directory whose path is already known, at a parent that is
                // not in the map, or at the root. In the last two cases the path below starts out
                // empty.
                if (auto known = paths.find(current); known != paths.end()) {
                    path = known->second;
                    break;
                }
                auto node = parents.find(current);
                if (node == parents.end()) break;
                if (is_root_dir_name(node->second.lower)) {
                    paths.emplace(current, std::string());
                    break;
                }
                // A node met twice in one walk is its own ancestor: with 7 under 9 and 9 under 7,
                // the climb from 7 comes back to 7. Without this test it would never end.
                if (node->second.walk == walk)
                    return make_error("continuous overlay 目录父链成环: frn=" + std::to_string(current));
                node->second.walk = walk;
                chain.push_back(current);
                current = node->second.parent;
            }
            // Goes back down from the topmost directory. If "c" lies in "b", "b" in "a" and "a" in
            // the root, the chain is c, b, a, and the paths stored are "a", "a\b" and "a\b\c".
            // Later walks stop at these results.
            for (auto m = chain.rbegin(); m != chain.rend(); ++m) {
                const std::string_view lower = parents.find(*m)->second.lower;
                if (!path.empty() && !lower.empty()) path.push_back(kPathSeparator);
                path += lower;
                paths.emplace(*m, path);
            }
        }

        // Rebuilt from nothing, so a directory whose path again equals the base's loses its
        // override.
        o_.base_dir_path_overrides_.clear();
        for (uint64_t i = 0; i < o_.base_dir_len_; ++i) {
            if (o_.deleted_base_dirs_.contains(i)) continue;
            const auto index = static_cast<uint32_t>(i);
            auto path = paths.find(base_.dir_entry(i).frn);
            if (path != paths.end() && path->second != base_.dir_path_lower_at(index))
                o_.base_dir_path_overrides_.emplace(index, path->second);
        }
        for (OverlayDirRecord& r : o_.dir_records_) {
            auto path = paths.find(r.frn);
            // A record whose number has no live directory left, as after a delete, gets an empty
            // path.
            r.path_lower = path == paths.end() ? std::string() : path->second;
        }
        return {};
    }

    ContinuousOverlay& o_;
    const SearchDatabase& base_;
    std::unordered_map<uint64_t, CandidateList>& table_;
    OverlayFileBatch* new_batch_ = nullptr;
    bool recompute_ = false;
};

// Works on a copy, so a failed batch leaves this overlay as it was. The scratch mutex is held for
// the whole replay, which makes the batches of one chain run one after another.
Result<std::shared_ptr<const ContinuousOverlay>> ContinuousOverlay::apply_changes(std::span<const UsnChange> changes) const {
    auto next = std::shared_ptr<ContinuousOverlay>(new ContinuousOverlay(*this));

    MutexLock lock(candidate_scratch_->mutex);
    if (candidate_scratch_->poisoned) return make_error(std::string(kScratchPoisoned));
    try {
        // Emptied, not replaced: the table keeps its allocation from batch to batch.
        candidate_scratch_->table.clear();
        OverlayBatchApply batch(*next, candidate_scratch_->table);
        // An upper bound for the reserve: a file rename counts because it appends an entry at the
        // new place, though a change whose file is already shown adds none. With a count of zero
        // no batch is opened, and add_file is never reached.
        const auto new_files = std::count_if(changes.begin(), changes.end(), [](const UsnChange& c) {
            if (const auto* create = std::get_if<UsnChange::Create>(&c.value)) return !create->is_dir;
            if (const auto* rename = std::get_if<UsnChange::Rename>(&c.value)) return !rename->is_dir;
            return false;
        });
        if (new_files > 0) batch.open_batch(static_cast<uint64_t>(new_files));
        // An ordinary error, such as an ambiguous rename, does not poison the scratch, because the
        // next batch clears the table before using it.
        if (auto applied = batch.run(changes); !applied) return std::move(applied).take_error();
    } catch (const InvariantError& e) {
        candidate_scratch_->poisoned = true;
        return make_error(e.what());
    }
    return std::shared_ptr<const ContinuousOverlay>(std::move(next));
}

}  // namespace norvex
