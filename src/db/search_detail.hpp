// Building blocks of the search, exposed for its tests: the per-token finder, the scoring of one entry and
// the choice between the optimised passes and the plain per-entry algorithm they must agree with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/search.hpp"

namespace norvex::search_detail {

// A prepared exact byte-substring finder for one non-empty token, shared read-only by all workers.
class TokenFinder {
public:
    explicit TokenFinder(std::string token) : token_(std::move(token)) {}

    static constexpr size_t npos = std::string_view::npos;

    size_t find(std::string_view haystack, size_t from = 0) const;
    // find from 0, for a haystack inside a larger buffer of which `readable` bytes (at least its size) may
    // be read from its start: a short name inside its arena is searched sixteen positions at a time.
    size_t find_within(std::string_view haystack, size_t readable) const;
    bool occurs_in(std::string_view haystack) const { return find(haystack) != npos; }
    // True when some occurrence at or after `from` starts a word: at byte 0 or after a byte that is no
    // ASCII letter or digit. `readable` as for find_within.
    bool occurs_at_boundary(std::string_view haystack, size_t from = 0, size_t readable = 0) const;
    size_t size() const { return token_.size(); }
    std::string_view token() const { return token_; }
    // How often the query holds this token: a repeated token is searched once and counted this often.
    uint64_t repeats() const { return repeats_; }
    void count_repeat() { ++repeats_; }

private:
    std::string token_;
    uint64_t repeats_ = 1;
};

// A query's tokens as searched: each distinct token once, in the order of its first occurrence, with its
// repeat count, so that a query repeating one word thousands of times costs what the word alone costs.
struct QueryTerms {
    std::vector<TokenFinder> finders;
    size_t last = 0;           // the finder of the query's last token
    uint64_t token_count = 0;  // the query's tokens, repeats included
};

QueryTerms query_terms(std::vector<std::string> tokens);

struct EntryScore {
    uint64_t score = 0;
    bool is_app = false;
};

// Score bit fields, lowest bit first: 0-15 shortness, 16-31 coverage, 32-47 shallowness, 48 last token in
// the name, 49 every token at a word boundary, 50 some token in the name, 51 application matched by name.
inline constexpr uint64_t kLastTokenInName = uint64_t{1} << 48;
inline constexpr uint64_t kAllAtBoundary = uint64_t{1} << 49;
inline constexpr uint64_t kAnyInName = uint64_t{1} << 50;
inline constexpr uint64_t kAppByName = uint64_t{1} << 51;

struct ScoreParts {
    uint64_t name_len = 0;
    uint64_t token_count = 0;
    uint64_t name_hits = 0;
    uint64_t name_hit_bytes = 0;
    uint64_t separators = 0;
    bool last_in_name = false;
    bool all_at_boundary = true;
    bool app_candidate = false;
};

uint64_t pack_score(const ScoreParts& parts);

// pack_score with the shortness and coverage fields at their best: a bound on it that needs no division.
uint64_t pack_score_ceiling(const ScoreParts& parts);

// Scores an entry by its lower-case name and the lower-case path its tokens may also occur in (the parent's
// path for a file, its own for a directory); nullopt when some token occurs in neither.
std::optional<EntryScore> score_entry(std::string_view name_lower, std::string_view path, const QueryTerms& terms,
                                      bool app_candidate, char separator);

enum class Strategy {
    Optimised,  // contiguous storage scanned directly, one-token directory records, token pre-checks
    PerEntry,   // every entry through the read interface and score_entry alone
};

Result<RankedSearch> rank_files_multi(std::string_view query, std::span<const SearchVolume> volumes, uint64_t limit,
                                      Strategy strategy);
Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit, Strategy strategy);

}  // namespace norvex::search_detail
