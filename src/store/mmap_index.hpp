// The index data file ("index.nvxs"): one name database laid out so that it can be mapped read-only and
// searched in place. The writers (mmap_index::write of an in-memory database, mmap_index::write_streaming
// of any database's live entries) and the reader (MappedDatabase) sit here together.
//
// Layout, all integers little-endian:
//
//   offset                size               content
//   0                     160                MappedIndexHeader: 20 u64 words
//   160                   names length       name arena
//   directly after        lower length       lower-case name arena (not aligned)
//   next multiple of 8    0..7               zero bytes
//   aligned to 8          32 per file        file entries (DiskEntry = CompactEntry's layout)
//   directly after        32 per directory   directory entries
//   directly after        16 per directory   directory number map (DiskMapEntry), ascending by number
//   directly after        path arena length  directory path arena
//   next multiple of 8    0..7               zero bytes
//   aligned to 8          8 per directory    directory path index (DiskPathIndex = DirPathSpan's layout)
//
// The file ends right after the directory path index.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"
#include "sys/mapped_file.hpp"

namespace norvex {

static_assert(std::endian::native == std::endian::little, "the index data file is read in place");

inline constexpr std::string_view kIndexMagic = "MFTMMAP4";
inline constexpr uint64_t kIndexVersion = 1;
inline constexpr uint64_t kIndexHeaderSize = 160;

struct MappedIndexHeader {
    uint64_t magic = 0;
    uint64_t version = 0;
    uint64_t names_offset = 0;
    uint64_t names_len = 0;
    uint64_t lower_offset = 0;
    uint64_t lower_len = 0;
    uint64_t files_offset = 0;
    uint64_t file_count = 0;
    uint64_t dirs_offset = 0;
    uint64_t dir_count = 0;
    uint64_t map_offset = 0;
    uint64_t map_count = 0;
    uint64_t path_arena_offset = 0;
    uint64_t path_arena_len = 0;
    uint64_t path_index_offset = 0;
    uint64_t path_index_count = 0;
    uint64_t total_count = 0;
    uint64_t recorded_file_count = 0;
    uint64_t recorded_dir_count = 0;
    uint64_t build_secs_bits = 0;
};
static_assert(sizeof(MappedIndexHeader) == kIndexHeaderSize);

using DiskEntry = CompactEntry;
using DiskPathIndex = DirPathSpan;

struct DiskMapEntry {
    uint64_t frn = 0;
    uint32_t dir_index = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(DiskMapEntry) == 16);

namespace mmap_index {

// Writes db to path under a temporary name in the same directory, syncs it and moves it into place.
// Returns the file's length. The target is untouched unless the whole write succeeds; a failed write
// leaves its temporary file behind.
Result<uint64_t> write(const MftDatabase& db, const std::string& path);

// Writes the entries of db that it does not report deleted, read through its interface in index order,
// as a new index data file with the same rename discipline as write: directories renumbered in the order
// written, names, entries and paths streamed through bounded buffers, so that no merged copy of the
// database is built. The recorded counts are the numbers written; the build time is db's elapsed_secs.
Result<uint64_t> write_streaming(const SearchDatabase& db, const std::string& path);

// The temporary name of a write to path by process pid: the extension replaced by "mmap.<pid>.tmp".
std::string temp_path(const std::string& path, uint32_t pid);

// Every check open makes of a file's bytes: the header, each section inside the file and aligned, and
// the structure the search relies on (every entry's name ranges inside their arenas, every directory
// number mapping to a directory, every directory path inside the path arena). One pass over the
// records, far cheaper than the checksum pass that precedes it. The bytes must start on an 8-byte
// boundary, as a mapping does; others are refused as misaligned.
Result<void> validate(std::string_view bytes);

}  // namespace mmap_index

// Room an in-memory copy of a mapped database keeps beyond its sections: entries in each entry array and
// bytes in each name arena. Appending within it moves nothing, where growing the copy of a large volume
// would copy and fault in every array once more.
struct CopyRoom {
    size_t entries = 0;
    size_t name_bytes = 0;
};

// A read-only view of a mapped index data file. Its sections and their records are validated against
// the mapping when it is opened (mmap_index::validate); every accessor still checks its index and the
// arena range of what it returns and throws InvariantError instead of reading outside the mapping.
// Immutable: any number of threads read it at once. The mapping lives as long as the object.
class MappedDatabase final : public SearchDatabase {
public:
    using Clock = std::chrono::steady_clock;

    static Result<std::shared_ptr<const MappedDatabase>> open(const std::string& path);

    // open in its two steps, for a caller that must tell a file the system could not map (map fails only
    // for the system's reasons) from a file whose bytes are damaged (from_mapping fails only for those).
    // `started` is when the open began; the database reports the time since then as its opening time.
    static Result<sys::MappedFile> map(const std::string& path);
    static Result<std::shared_ptr<const MappedDatabase>> from_mapping(sys::MappedFile map, Clock::time_point started);

    uint64_t file_len() const override { return header_.file_count; }
    uint64_t dir_len() const override { return header_.dir_count; }
    CompactEntry file_entry(uint64_t index) const override;
    CompactEntry dir_entry(uint64_t index) const override;
    std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const override;
    std::string_view name(const CompactEntry& entry) const override;
    std::string_view name_lower(const CompactEntry& entry) const override;
    std::string_view dir_path_lower_at(uint32_t dir_index) const override;
    uint64_t total_count() const override { return header_.total_count; }
    uint64_t file_count() const override { return header_.recorded_file_count; }
    uint64_t dir_count() const override { return header_.recorded_dir_count; }
    // The time open took, not the build time recorded in the header.
    double elapsed_secs() const override { return elapsed_secs_; }
    uint64_t memory_bytes() const override { return map_.bytes().size(); }
    std::optional<FlatView> flat_view() const override { return view_; }

    const MappedIndexHeader& header() const { return header_; }
    // The directory number map's records, ascending by number.
    std::span<const DiskMapEntry> dir_map() const { return dir_map_; }

    // An in-memory database owning copies of every section: the header's counts, this mapping's opening
    // time as its elapsed time. The sections were validated when the file was opened.
    std::shared_ptr<MftDatabase> to_mft_database(CopyRoom room = {}) const;

private:
    MappedDatabase(MappedIndexHeader header, sys::MappedFile map, FlatView view, std::span<const DiskMapEntry> dir_map,
                   double elapsed_secs);

    MappedIndexHeader header_;
    sys::MappedFile map_;
    FlatView view_;
    std::span<const DiskMapEntry> dir_map_;
    double elapsed_secs_;
};

}  // namespace norvex
