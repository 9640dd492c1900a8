// The file-delta generation: a batch of file changes written straight from the mapped base generation
// into a new index data file in one streaming pass. The base's name arenas are copied and the new names
// appended; its file entries are copied with the batch's deletes and moves applied and the new files
// appended; its directory sections are copied as they are. A batch that changes a directory is refused:
// it goes through the in-memory apply (live/apply_changes.hpp) instead.
//
// Each number's changes are replayed in journal order against that number's live base entries, as the
// in-memory apply places them, so the file holds the live entries that apply would give: a create of an
// entry the base already shows adds nothing, and a delete or rename before a create of a reused number
// still reaches the old entry. File metadata changes are ignored (no field of a file entry depends on
// them).
//
// Threads: the writer holds the process's file-change scratch mutex from its first list to the file's
// final name; inside a commit that is after the store's writer lock (lock order in
// store/file_change_scratch.hpp). The base must stay mapped for the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "store/generation.hpp"
#include "store/mmap_index.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

// Writes the index data file at path; returns its length and its checksum, hashed as it was written.
Result<GenerationStore::WrittenData> write_file_delta_index(const std::string& path, const MappedDatabase& base,
                                                            std::span<const UsnChange> changes);

// Commits the file-delta generation of metadata.generation_id through the store's commit, with the
// file-delta step texts; returns the metadata written (or adopted).
Result<GenerationMetadata> commit_file_delta(const GenerationStore& store, const MappedDatabase& base,
                                             std::span<const UsnChange> changes, GenerationMetadata metadata);

}  // namespace norvex
