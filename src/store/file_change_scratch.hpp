// The process-wide scratch lists of the file-delta index writer. They live for the whole process, so
// that their capacity survives from one commit to the next; builds and the daemon reserve room in them
// up front so that a commit does not grow them piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "store/mmap_index.hpp"

namespace norvex {

// An index entry changed by a file's changes: which changes touch it and where its new name is.
struct FileMutation {
    uint64_t frn = 0;
    uint32_t first_change = 0;
    uint32_t last_change = 0;
    uint32_t name_slot = UINT32_MAX;  // UINT32_MAX: none
    bool ends_with_rename = false;
    bool single_live_source = false;
};

// A file that gets a new entry, and the change that names it.
struct FileCreate {
    uint64_t frn = 0;
    uint32_t name_source_change = 0;
    uint32_t name_slot = UINT32_MAX;
};

// For a mutation that begins with a rename: how many base entries could be its source (each count stops
// at 255).
struct RenameSourceStats {
    uint64_t frn = 0;
    uint32_t first_change = 0;
    uint32_t last_change = 0;
    uint8_t active_entries = 0;
    uint8_t exact_entries = 0;
    uint8_t target_entries = 0;
    bool old_name_missing = false;
};

struct NewNameRecord {
    uint32_t name_offset = 0;
    uint32_t lower_name_offset = 0;
    uint16_t name_len = 0;
    uint16_t lower_name_len = 0;
};

static_assert(sizeof(FileMutation) == 24 && sizeof(FileCreate) == 16 && sizeof(RenameSourceStats) == 24 &&
              sizeof(NewNameRecord) == 12 && sizeof(DiskEntry) == 32);

struct FileChangeScratch {
    std::vector<uint32_t> change_indexes;
    std::vector<FileMutation> file_mutations;
    std::vector<FileCreate> file_creates;
    std::vector<RenameSourceStats> rename_stats;
    std::vector<NewNameRecord> new_names;
    std::vector<DiskEntry> entry_batch;

    // Room for `items` more in each of the first five lists and `entries` more in entry_batch.
    void reserve_more(size_t items, size_t entries);
};

// Room that a build reserves before it writes: 10,000 items per list, 512 file entries.
inline constexpr size_t kScratchReserveItems = 10'000;
inline constexpr size_t kScratchReserveEntries = 512;

struct SharedFileChangeScratch {
    Mutex mutex;
    FileChangeScratch scratch GUARDED_BY(mutex);
};

// The process's one scratch with its mutex: created on first use and never freed.
SharedFileChangeScratch& file_change_scratch();

// Reserves a build's room in the process's scratch, holding its mutex only meanwhile.
void reserve_scratch_for_build();

}  // namespace norvex
