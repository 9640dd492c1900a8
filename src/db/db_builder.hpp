// Assembles an MftDatabase the way the Windows builders do: entries and their names as they arrive, then
// every lower-case name (files first, then directories) and the directory path index. The builder is for one
// thread; the lower-case step runs on the shared pool. Builders that fill the entries themselves finish with
// the two steps below, apart so that each is timed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

// Gives every file entry, then every directory entry, its lower-case name (NameLowerer), laid out in the
// lower-case arena in that order as push_lower_name would append them; the arena is sized exactly first.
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
