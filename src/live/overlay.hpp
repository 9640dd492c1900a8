// The continuous overlay: the journal's changes since a generation was written, held in memory over that
// generation (the base) and read with it as one database. Owns its directory records, marks and path
// overrides; shares its file batches with its predecessors and successors, and its base and candidate
// scratch with the whole chain of overlays that one ContinuousOverlay(base) started.
//
// Thread safety: an overlay is immutable once apply_changes has returned it; any number of threads read
// it at once without locks. apply_changes and memory_usage of one chain run on one thread at a time; they
// serialise on the scratch mutex, which readers never take.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <roaring/roaring64map.hh>

#include "base/result.hpp"
#include "db/db.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

// A file's name and lower-case name in 48 bytes: both kept inline when together they fit 40 bytes, else
// one heap block of their exact size. A value type; copies are deep.
class OverlayNames {
public:
    static constexpr size_t kInlineCapacity = 40;

    OverlayNames() noexcept : inline_{} {}
    // Journal names are a few hundred bytes at most; a pair past 4 GiB is an internal error.
    OverlayNames(std::string_view name, std::string_view lower);
    OverlayNames(const OverlayNames& other) : OverlayNames(other.name(), other.lower()) {}
    OverlayNames(OverlayNames&& other) noexcept;
    OverlayNames& operator=(OverlayNames other) noexcept;
    ~OverlayNames();

    std::string_view name() const noexcept { return {data(), name_len_}; }
    std::string_view lower() const noexcept { return {data() + name_len_, lower_len_}; }

private:
    bool is_inline() const noexcept { return uint64_t{name_len_} + lower_len_ <= kInlineCapacity; }
    const char* data() const noexcept { return is_inline() ? inline_ : heap_; }

    uint32_t name_len_ = 0;
    uint32_t lower_len_ = 0;
    union {
        char inline_[kInlineCapacity];
        char* heap_;
    };
};

struct OverlayFileEntry {
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    OverlayNames names;

    std::string_view name() const { return names.name(); }
    std::string_view name_lower() const { return names.lower(); }
};
static_assert(sizeof(OverlayFileEntry) == 64);

using OverlayFileBatch = std::vector<OverlayFileEntry>;

struct OverlayDirRecord {
    std::string name;
    std::string name_lower;  // whole-text rule, with the final sigma
    std::string path_lower;
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    bool live = true;
};

// The working table of apply_changes (overlay.cpp), shared along a chain.
struct CandidateScratch;

struct MemoryEstimate {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

class ContinuousOverlay final : public SearchDatabase {
public:
    // An empty overlay over base, with a new scratch table reserved for 10,000 numbers.
    explicit ContinuousOverlay(DatabaseHandle base);

    // The successor holding this overlay's content and the batch (an empty batch gives a copy); this
    // overlay is not changed. On an error nothing of the batch is applied. An internal error met on the
    // way poisons the chain's scratch, and every later call of the chain fails.
    Result<std::shared_ptr<const ContinuousOverlay>> apply_changes(std::span<const UsnChange> changes) const;

    // What the overlay holds beyond its base, without reading the base. Takes the scratch mutex briefly.
    MemoryEstimate memory_usage() const;

    const DatabaseHandle& base() const { return base_; }
    uint64_t overlay_file_len() const { return overlay_file_len_; }
    std::span<const OverlayDirRecord> dir_records() const { return dir_records_; }
    const Roaring64Map& deleted_base_files() const { return deleted_base_files_; }
    const Roaring64Map& deleted_overlay_files() const { return deleted_overlay_files_; }
    const std::unordered_set<uint64_t>& deleted_base_dirs() const { return deleted_base_dirs_; }
    const std::unordered_map<uint32_t, std::string>& base_dir_path_overrides() const { return base_dir_path_overrides_; }
    // Overlay file j; throws InvariantError past the last one.
    const OverlayFileEntry& overlay_file(uint64_t j) const;

    uint64_t file_len() const override { return base_file_len_ + overlay_file_len_; }
    uint64_t dir_len() const override { return base_dir_len_ + dir_records_.size(); }
    CompactEntry file_entry(uint64_t index) const override;
    CompactEntry dir_entry(uint64_t index) const override;
    std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const override;
    std::string_view name(const CompactEntry& entry) const override;
    std::string_view name_lower(const CompactEntry& entry) const override;
    std::string_view dir_path_lower_at(uint32_t dir_index) const override;
    uint64_t total_count() const override { return file_count() + dir_count(); }
    uint64_t file_count() const override;
    uint64_t dir_count() const override;
    double elapsed_secs() const override { return base_->elapsed_secs(); }
    // The base's memory plus the estimate, less the scratch table, which the chain shares.
    uint64_t memory_bytes() const override;
    // Over a base with contiguous storage; the marks are built on first use and kept with the overlay.
    std::optional<LayeredView> layered_view() const override;

private:
    friend class OverlayBatchApply;

    struct FileBatchRef {
        std::shared_ptr<OverlayFileBatch> entries;
        uint64_t start = 0;
    };

    // What layered_view hands out: dense marks over the base, for scans that read it in place.
    struct LayerMarks {
        std::vector<uint64_t> hidden_files;
        std::vector<uint64_t> changed_dirs;
        bool rootless_files_changed = false;
        std::string added_paths;
    };

    ContinuousOverlay(const ContinuousOverlay&) = default;
    uint64_t estimate_bytes_without_scratch() const;
    LayerMarks build_layer_marks() const;

    DatabaseHandle base_;
    uint64_t base_file_len_ = 0;
    uint64_t base_dir_len_ = 0;
    std::vector<FileBatchRef> file_batches_;
    uint64_t overlay_file_len_ = 0;
    std::vector<OverlayDirRecord> dir_records_;
    std::shared_ptr<CandidateScratch> candidate_scratch_;
    std::unordered_map<uint64_t, uint32_t> overlay_dir_by_frn_;
    std::unordered_set<uint64_t> deleted_base_dirs_;
    std::unordered_map<uint32_t, std::string> base_dir_path_overrides_;
    Roaring64Map deleted_base_files_;
    Roaring64Map deleted_overlay_files_;
    CachedTable<LayerMarks> layer_marks_;
};

}  // namespace norvex
