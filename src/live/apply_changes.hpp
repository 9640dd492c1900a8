// A batch of journal changes applied to a private in-memory copy of a generation (from
// MappedDatabase::to_mft_database), for a batch that changes directories, which the file-delta writer
// (live/file_delta.hpp) refuses. A change is located by its file reference number, then among that
// number's entries by kind, parent and exact name; deleted entries stay as tombstones.
//
// Not thread-safe: the database belongs to the caller, who writes it as a full generation when the
// outcome is Applied and drops it when it is Unsafe (it is then partly changed).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "db/db.hpp"
#include "store/mmap_index.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

struct DeltaApplyOutcome {
    struct Applied {
        size_t creates = 0;
        size_t deletes = 0;
        size_t renames = 0;
        size_t metadata_updates = 0;
        bool path_index_rebuilt = false;
        bool operator==(const Applied&) const = default;
    };
    // A change that cannot be placed with certainty, a name the index cannot hold, or directories whose
    // parents form a cycle.
    struct Unsafe {
        std::string message;
        bool operator==(const Unsafe&) const = default;
    };
    std::variant<Applied, Unsafe> value;

    const Unsafe* unsafe() const { return std::get_if<Unsafe>(&value); }
};

// The room a copy needs for what apply_changes may append for changes: an entry and a name for each.
CopyRoom room_for(std::span<const UsnChange> changes);

// Applies changes in journal order, recounts the live entries and, when a directory entry changed,
// rebuilds the directory paths (Windows style, as the volume's builder made them). A rename onto a place
// another live entry of its number and kind holds removes the renamed entry instead. When a directory
// changed, a live directory that is its own ancestor makes the batch Unsafe, as the daemon's overlay
// refuses it; a directory under a parent the database does not hold starts a path of its own.
DeltaApplyOutcome apply_changes(MftDatabase& db, std::span<const UsnChange> changes);

}  // namespace norvex
