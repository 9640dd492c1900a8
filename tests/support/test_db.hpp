// Small databases for tests, described entry by entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_builder.hpp"

namespace norvex::testing {

struct TestEntry {
    uint64_t frn;
    uint64_t parent_frn;
    std::string name;
    bool is_dir;
};

// A refused entry or a failed finish marks the test as failed without stopping it, since ASSERT
// needs a function returning void. The caller then gets an empty database, not a null pointer.
inline std::shared_ptr<MftDatabase> make_db(const std::vector<TestEntry>& entries, char separator) {
    MftDatabaseBuilder builder;
    for (const TestEntry& e : entries) EXPECT_TRUE(builder.add(e.frn, e.parent_frn, e.name, e.is_dir).ok());
    auto db = builder.finish(separator, 0.0);
    EXPECT_TRUE(db.ok());
    return db.ok() ? db.value() : std::make_shared<MftDatabase>();
}

}  // namespace norvex::testing
