// Real directory trees for walk benchmarks: a deterministic tree of empty files on disk, wide at the top
// like a home directory (many top-level folders of very different sizes), a few levels deep below, with
// mixed-case names, common extensions, some non-ASCII names and an Applications folder of bundles.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace norvex::bench {

struct RealTreeCounts {
    uint64_t files = 0;
    uint64_t dirs = 0;  // below the root, bundles and their contents included
    uint64_t app_bundles = 0;
};

inline constexpr uint32_t kRealTreeTopLevelDirs = 96;

// Creates about `entries` files and directories under root (which must not exist yet).
Result<RealTreeCounts> make_real_tree(const std::string& root, uint64_t entries, uint64_t seed = 1);

}  // namespace norvex::bench
