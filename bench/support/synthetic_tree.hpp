// Synthetic name databases for benchmarks: deterministic trees with realistic names (mixed extensions,
// digits, a share of non-ASCII names), built the way the builders build.
#pragma once

#include <cstdint>
#include <memory>

#include "db/db.hpp"

namespace norvex::bench {

enum class TreeShape {
    // Roughly one directory for every eight files, most directories a few levels down, names drawn
    // from a wide vocabulary.
    shallow,
    // Like a real disk: projects nested 8 to 14 levels deep under a root named ".../tree", directory names
    // from a small vocabulary (so "tree" is in every path and "src" in most), a few very large
    // directories.
    deep,
};

// About `entries` entries in total (files in runs of siblings), under a root whose directories have
// slash-style paths.
std::shared_ptr<MftDatabase> make_synthetic_database(uint64_t entries, TreeShape shape = TreeShape::shallow,
                                                     uint64_t seed = 1);

const char* shape_name(TreeShape shape);

}  // namespace norvex::bench
