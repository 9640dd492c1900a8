// The ranked substring search over one or more volumes. Every entry of every volume is scanned on every
// query; matches are scored into one u64 so that a single integer comparison ranks them, the best `limit`
// are kept and only those get a full path. Stateless; any number of searches may run at once over the
// same databases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/search_result.hpp"
#include "db/db.hpp"

namespace norvex {

// How a volume's paths are written, chosen by whoever built the volume and never inferred from its drive:
// macOS style joins with '/' under "/" and recognises application bundles; Windows style joins with '\'
// under "X:\".
enum class PathStyle : uint8_t { macos, windows };

// A database, the drive character it stands for (an upper-case drive letter, or '/'; it orders ties and
// prefixes Windows-style paths) and its path style.
struct SearchVolume {
    DatabaseHandle db;
    char drive = '/';
    PathStyle style = PathStyle::macos;
};

struct SearchOutcome {
    std::vector<SearchResult> results;
    uint64_t found = 0;
    double elapsed_secs = 0.0;
};

// One kept match of a ranked search: an entry of one of the searched volumes. Eight bytes, so that a reply
// waiting for a slow reader holds little more than its ranking: no database holds 2^40 entries (each takes
// more than a byte of memory), and no search has 2^22 volumes.
struct RankedHit {
    uint64_t entry_index : 40 = 0;
    uint64_t volume_index : 22 = 0;
    uint64_t is_dir : 1 = 0;
    uint64_t is_app : 1 = 0;
};
static_assert(sizeof(RankedHit) == 8);

// The ranking alone: paths are built afterwards, one by one, with ResultPaths.
struct RankedSearch {
    std::vector<RankedHit> hits;  // best first, at most limit
    uint64_t found = 0;
    double elapsed_secs = 0.0;
};

// The results of a ranked search, built from the volumes it searched, which the caller keeps alive and
// unchanged meanwhile. Each directory's path is built once. One thread at a time.
class ResultPaths {
public:
    explicit ResultPaths(std::span<const SearchVolume> volumes);
    ~ResultPaths();
    ResultPaths(const ResultPaths&) = delete;
    ResultPaths& operator=(const ResultPaths&) = delete;

    SearchResult result_of(const RankedHit& hit);

private:
    struct Builders;
    std::unique_ptr<Builders> builders_;
};

// Splits at ' ', '/' and '\', lower-cases each piece as a whole (full mapping, final sigma) and drops
// empty pieces. Order and repetitions are kept.
std::vector<std::string> tokenize(std::string_view query);

// Both fail only when a database breaks its own invariants; the message then starts with "internal error".
Result<RankedSearch> rank_files_multi(std::string_view query, std::span<const SearchVolume> volumes, uint64_t limit);
Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit);

}  // namespace norvex
