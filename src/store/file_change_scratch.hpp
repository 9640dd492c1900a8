// The process-wide scratch lists of the file-delta index writer (live/file_delta.hpp). They live for the
// whole process, so that their capacity survives from one commit to the next; builds and the daemon
// reserve room in them up front so that a commit does not grow them piece by piece.
//
// Lock order: a generation store's writer lock (store/generation.hpp) comes before the scratch mutex,
// which the file-delta writer takes inside a commit; nothing that holds the mutex takes a store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "store/mmap_index.hpp"

namespace norvex {

// A live base file entry of a number the batch changes: the entries its changes are replayed against.
struct BaseEntry {
    uint64_t frn = 0;
    uint64_t index = 0;
};

// One entry of a number while its changes are replayed: a base entry (by index) or one the batch adds;
// where it is now and which change named it there (UINT32_MAX: its base name).
struct ReplayEntry {
    uint64_t base_index = UINT64_MAX;  // UINT64_MAX: added by the batch
    uint64_t parent_frn = 0;
    std::string_view name;
    uint32_t name_change = UINT32_MAX;
    bool live = true;
};

// A base file entry the batch deletes or moves; a move takes the parent and name of change name_change.
struct EntryMutation {
    uint64_t index = 0;
    uint32_t name_change = UINT32_MAX;
    uint32_t name_slot = UINT32_MAX;  // UINT32_MAX: none
    bool deleted = false;
};

// A file that gets a new entry, and the change that names it.
struct FileCreate {
    uint64_t frn = 0;
    uint32_t name_source_change = 0;
    uint32_t name_slot = UINT32_MAX;
};

struct NewNameRecord {
    uint32_t name_offset = 0;
    uint32_t lower_name_offset = 0;
    uint16_t name_len = 0;
    uint16_t lower_name_len = 0;
};

static_assert(sizeof(BaseEntry) == 16 && sizeof(EntryMutation) == 24 && sizeof(FileCreate) == 16 &&
              sizeof(NewNameRecord) == 12 && sizeof(DiskEntry) == 32);

struct FileChangeScratch {
    std::vector<uint32_t> change_indexes;
    std::vector<BaseEntry> base_entries;
    std::vector<ReplayEntry> replay;
    std::vector<EntryMutation> entry_mutations;
    std::vector<FileCreate> file_creates;
    std::vector<NewNameRecord> new_names;
    std::vector<DiskEntry> entry_batch;

    // Room for `items` more in each list but entry_batch, and `entries` more in entry_batch.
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
