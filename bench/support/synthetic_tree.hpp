// Synthetic name databases for benchmarks: a deterministic tree with realistic names (mixed extensions,
// varying depths, a share of non-ASCII names), built the way the builders build.
#pragma once

#include <cstdint>
#include <memory>

#include "db/db.hpp"

namespace norvex::bench {

// About `entries` entries in total, roughly one directory for every eight files (files in runs of siblings), under a root whose
// directories have slash-style paths.
std::shared_ptr<MftDatabase> make_synthetic_database(uint64_t entries, uint64_t seed = 1);

}  // namespace norvex::bench
