// The name database: the entry record, the read interface every index kind implements, and the in-memory
// MftDatabase that walkers fill. A database is immutable once built and is read by any number of threads
// at once through a shared handle; every accessor checks its index or range and throws InvariantError
// rather than read outside the database's storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/frn_map.hpp"

namespace norvex {

inline constexpr uint8_t kEntryDeleted = 0x01;
inline constexpr uint8_t kOverlayDirRecord = 0x40;
inline constexpr uint8_t kOverlayFileRecord = 0x80;

// The byte that begins the lower-case name of an application bundle directory.
inline constexpr char kAppMark = '\x01';

// One file or directory. The member layout is the 32-byte record of the index data file, so a mapped
// file's sections can be read in place; the logical field order (frn, name_offset, name_len,
// lower_offset, lower_len, parent_frn, flags) is what the cache encoding follows.
struct CompactEntry {
    uint64_t frn = 0;
    uint64_t parent_frn = 0;
    uint32_t name_offset = 0;
    uint32_t lower_offset = 0;
    uint16_t name_len = 0;
    uint16_t lower_len = 0;
    uint8_t flags = 0;
    uint8_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(CompactEntry) == 32);

// Where one directory's lower-case path lies in the path arena. Same 8-byte layout as on disk.
struct DirPathSpan {
    uint32_t offset = 0;
    uint16_t length = 0;
    uint16_t reserved = 0;
};
static_assert(sizeof(DirPathSpan) == 8);

// Contiguous storage of a database, for readers that scan every entry. Offered by the kinds whose
// storage is laid out this way (in memory and mapped); the overlay view offers none.
struct FlatView {
    std::span<const CompactEntry> files;
    std::span<const CompactEntry> dirs;
    std::string_view names;
    std::string_view names_lower;
    std::string_view dir_path_arena;
    std::span<const DirPathSpan> dir_path_index;
};

class SearchDatabase;

// A database made of a base with contiguous storage and changes held beside it: indexes below the base's
// lengths are the base's entries, the others the changes' own. Lets a scan read the base's storage and
// take through the read interface only what the changes touch. Bit sets hold one bit per base entry,
// entry i at bit i % 64 of word i / 64.
struct LayeredView {
    const SearchDatabase* base = nullptr;
    // Base files the view reports deleted.
    std::span<const uint64_t> hidden_files;
    // Base directories the view hides, gives another path, or whose number it resolves to another
    // directory: they and the files below them are read through the view.
    std::span<const uint64_t> changed_dirs;
    // Whether a file whose parent number names no base directory may have a parent in the view.
    bool rootless_files_changed = false;
    // Every directory path the view reports that the base's path arena may lack, one after another.
    std::string_view added_paths;
};

inline bool bit_set(std::span<const uint64_t> bits, uint64_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

// A fact about a database's storage, computed on first use and remembered; racing first uses compute the
// same value. A copy starts unknown, as the copy may be changed before it is sealed.
class CachedFact {
public:
    CachedFact() = default;
    CachedFact(const CachedFact&) {}
    CachedFact& operator=(const CachedFact&) {
        state_.store(kUnknown, std::memory_order_relaxed);
        return *this;
    }

    template <class Compute>
    bool get(Compute&& compute) const {
        uint8_t state = state_.load(std::memory_order_acquire);
        if (state == kUnknown) {
            state = compute() ? kTrue : kFalse;
            state_.store(state, std::memory_order_release);
        }
        return state == kTrue;
    }

private:
    static constexpr uint8_t kUnknown = 0, kFalse = 1, kTrue = 2;
    mutable std::atomic<uint8_t> state_{kUnknown};
};

// A table derived from a database's storage, built on first use and kept for the database's life; racing
// first uses may each build it, and the first to finish is kept. A copy starts empty, as the copy may be
// changed before it is sealed.
template <class T>
class CachedTable {
public:
    CachedTable() = default;
    CachedTable(const CachedTable&) {}
    CachedTable& operator=(const CachedTable&) {
        std::lock_guard lock(mutex_);
        ready_.store(nullptr, std::memory_order_relaxed);
        owned_.reset();
        return *this;
    }

    template <class Build>
    const T& get(Build&& build) const {
        if (const T* ready = ready_.load(std::memory_order_acquire)) return *ready;
        auto built = std::make_unique<T>(build());
        std::lock_guard lock(mutex_);
        if (!owned_) {
            owned_ = std::move(built);
            ready_.store(owned_.get(), std::memory_order_release);
        }
        return *owned_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::unique_ptr<T> owned_;
    mutable std::atomic<const T*> ready_{nullptr};
};

// Marks a file whose parent number names no directory in file_parent_dirs(): its parent is the root. No
// directory has this index, as indexes are 32 bits and an index must be below the directory count.
inline constexpr uint32_t kNoParentDir = UINT32_MAX;

// Bytes fall into 64 classes, letters and digits each a class of their own: a set of classes is one word.
inline constexpr unsigned kByteClassCount = 64;
constexpr unsigned byte_class(unsigned char b) {
    if (b >= 'a' && b <= 'z') return b - 'a';
    if (b >= '0' && b <= '9') return 26 + (b - '0');
    switch (b) {
    case ' ': return 36;
    case '.': return 37;
    case '_': return 38;
    case '-': return 39;
    default: return b < 0x80 ? 40 + (b & 7) : 48 + (b & 15);
    }
}
inline constexpr uint64_t byte_class_bit(unsigned char b) { return uint64_t{1} << byte_class(b); }

// Consecutive files with one parent directory: what a scan of every file reads per run instead of per
// file. A run ends where the next begins.
struct FileRun {
    uint32_t first;
    // As file_parent_dirs(). A run of deleted files has kNoParentDir and no name classes, so nothing
    // can match in it.
    uint32_t parent;
    // Byte classes some name of the run holds: a token with a byte of another class is in none of them.
    uint64_t name_classes;
    // Byte classes some name of the run holds where a word starts (at byte 0 or after a byte that is no
    // ASCII letter or digit): a token whose first byte is of another class starts no word in them.
    uint64_t word_start_classes;
};
static_assert(sizeof(FileRun) == 24);

class SearchDatabase {
public:
    virtual ~SearchDatabase() = default;

    virtual uint64_t file_len() const = 0;
    virtual uint64_t dir_len() const = 0;
    virtual CompactEntry file_entry(uint64_t index) const = 0;
    virtual CompactEntry dir_entry(uint64_t index) const = 0;
    virtual std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const = 0;
    virtual std::string_view name(const CompactEntry& entry) const = 0;
    virtual std::string_view name_lower(const CompactEntry& entry) const = 0;
    virtual std::string_view dir_path_lower_at(uint32_t dir_index) const = 0;
    virtual uint64_t total_count() const = 0;
    virtual uint64_t file_count() const = 0;
    virtual uint64_t dir_count() const = 0;
    virtual double elapsed_secs() const = 0;
    // The memory this database holds (its arrays, or the mapping of its file), for hosts that account
    // for memory outside their own heap; tables built later for searches are not counted.
    virtual uint64_t memory_bytes() const = 0;

    bool entry_is_deleted(const CompactEntry& entry) const { return (entry.flags & kEntryDeleted) != 0; }

    // Empty when no directory has this number: the caller takes the parent to be the root.
    std::string_view parent_dir_path_lower(uint64_t frn) const {
        auto index = dir_index_by_frn(frn);
        return index ? dir_path_lower_at(*index) : std::string_view{};
    }

    virtual std::optional<FlatView> flat_view() const { return std::nullopt; }
    // Offered by a database kept as a base plus changes; the view lives as long as the database.
    virtual std::optional<LayeredView> layered_view() const { return std::nullopt; }

    // True when the database has contiguous storage in which the lower-case names of the files, and apart
    // from them those of the directories, lie in entry order without overlapping and inside the arena:
    // then a byte of the arena belongs to at most one file and one directory, found by offset. Builders
    // lay names out this way, but a decoded or forged file need not, so it is checked once.
    bool lower_names_in_entry_order() const;

    // For each file in entry order, the index that dir_index_by_frn gives its parent number, or
    // kNoParentDir; empty without contiguous storage. Kept once built, so that a scan of every file reads
    // its parent's index instead of probing the number map. Throws InvariantError when the map names a
    // directory the database does not have.
    std::span<const uint32_t> file_parent_dirs() const;

    // The files in entry order cut into runs, followed by one more run whose `first` is the file count.
    // Empty without contiguous storage, and when runs would be so short (files of one directory listed
    // apart) that the table costs more than it saves. Kept once built, like file_parent_dirs().
    std::span<const FileRun> file_runs() const;

    // For each directory, how many bytes of its lower-case path are the separator ('/' or '\\'); empty
    // without contiguous storage. Kept once built per separator, as a path's depth never changes.
    std::span<const uint16_t> dir_separator_counts(char separator) const;

private:
    CachedFact lower_in_entry_order_;
    CachedTable<std::vector<uint32_t>> file_parent_dirs_;
    CachedTable<std::vector<FileRun>> file_runs_;
    CachedTable<std::vector<uint16_t>> slash_counts_;
    CachedTable<std::vector<uint16_t>> backslash_counts_;
};

using DatabaseHandle = std::shared_ptr<const SearchDatabase>;

[[noreturn]] void throw_range_error(const char* what);

// Slices [offset, offset + len) out of an arena, or throws when the range does not lie inside it.
inline std::string_view checked_slice(std::string_view arena, uint64_t offset, uint64_t len, const char* what) {
    if (offset > arena.size() || len > arena.size() - offset) throw_range_error(what);
    return arena.substr(offset, len);
}

struct MftDatabase final : SearchDatabase {
    std::vector<char> names;
    std::vector<char> names_lower;
    std::vector<CompactEntry> files;
    std::vector<CompactEntry> dirs;
    FrnMap dir_by_frn;
    std::vector<char> dir_path_arena;
    std::vector<DirPathSpan> dir_path_index;
    uint64_t total_count_ = 0;
    uint64_t file_count_ = 0;
    uint64_t dir_count_ = 0;
    double elapsed_secs_ = 0.0;

    uint64_t file_len() const override { return files.size(); }
    uint64_t dir_len() const override { return dirs.size(); }
    CompactEntry file_entry(uint64_t index) const override;
    CompactEntry dir_entry(uint64_t index) const override;
    std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const override { return dir_by_frn.find(frn); }
    std::string_view name(const CompactEntry& entry) const override;
    std::string_view name_lower(const CompactEntry& entry) const override;
    std::string_view dir_path_lower_at(uint32_t dir_index) const override;
    uint64_t total_count() const override { return total_count_; }
    uint64_t file_count() const override { return file_count_; }
    uint64_t dir_count() const override { return dir_count_; }
    double elapsed_secs() const override { return elapsed_secs_; }
    uint64_t memory_bytes() const override;
    std::optional<FlatView> flat_view() const override;

    // Sets the recorded counts from the vectors, as a builder does when it hands the database over.
    void record_counts();
};

}  // namespace norvex
