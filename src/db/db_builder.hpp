// Assembles an MftDatabase the way the Windows builders do: entries and their names as they arrive, then
// every lower-case name (files first, then directories) and the directory path index. The builder is for one
// thread; the lower-case step runs on the shared pool. Builders that fill the entries themselves finish with
// the two steps below, apart so that each is timed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

// A builder's rule for lower-case names, one entry at a time in increasing index order (files first, then
// directories, counted together). One instance serves one thread.
class EntryLowerer {
public:
    virtual ~EntryLowerer() = default;
    // Prepares the lower-case form of entry, the index-th of files then directories; returns its size.
    virtual size_t prepare(const CompactEntry& entry, size_t index) = 0;
    // Writes the prepared form, exactly its size, to out.
    virtual void write(char* out) const = 0;
};

// Gives every file entry, then every directory entry, its lower-case name, laid out in names_lower in that
// order as appending them one by one would. Runs in parallel chunks on the shared pool, each with a lowerer of
// its own from make_lowerer; the sizes are counted first, so that the arena is sized exactly. The recorded
// length saturates at 65,535 while every byte is kept. Fails when the arena would pass 4 GiB.
Result<void> lay_out_lower_names(MftDatabase& db, const std::function<std::unique_ptr<EntryLowerer>()>& make_lowerer);

// lay_out_lower_names with the Windows builders' rule (NameLowerer), as push_lower_name would append them.
Result<void> fill_lower_names(MftDatabase& db);

// Builds the directory path index from the lower-case names.
Result<void> fill_dir_paths(MftDatabase& db, char separator);

class MftDatabaseBuilder {
public:
    // Fails when the name arena would pass what a 32-bit offset addresses.
    Result<void> add(uint64_t frn, uint64_t parent_frn, std::string_view name, bool is_dir);

    // Hands the database over; the builder is empty afterwards.
    Result<std::shared_ptr<MftDatabase>> finish(char separator, double elapsed_secs);

private:
    std::shared_ptr<MftDatabase> db_ = std::make_shared<MftDatabase>();
};

}  // namespace norvex
