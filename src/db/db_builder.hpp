// Assembles an MftDatabase the way the Windows builders do: entries and their names as they arrive, then
// every lower-case name (files first, then directories) and the directory path index. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex {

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
