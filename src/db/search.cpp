#include "db/search.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "base/unicode.hpp"
#include "db/search_detail.hpp"

namespace norvex {

using search_detail::EntryScore;
using search_detail::ScoreParts;
using search_detail::Strategy;
using search_detail::TokenFinder;

std::vector<std::string> tokenize(std::string_view query) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= query.size(); ++i) {
        if (i < query.size() && query[i] != ' ' && query[i] != '/' && query[i] != '\\') continue;
        if (i > start) {
            std::string token = unicode::lower_full(query.substr(start, i - start));
            if (!token.empty()) tokens.push_back(std::move(token));
        }
        start = i + 1;
    }
    return tokens;
}

namespace search_detail {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Sixteen bytes compared at once; the compiler's vector extension keeps this free of any one instruction
// set's intrinsics.
using Bytes16 = char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
    Bytes16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Bit k set when lane k of a comparison result (each lane all ones or all zeros) is set. One instruction
// where the target has it; a multiply gathering the lanes' top bits elsewhere.
uint64_t lane_mask(Bytes16 lanes) {
#if defined(__SSE2__)
    return static_cast<uint16_t>(__builtin_ia32_pmovmskb128(lanes));
#else
    uint64_t halves[2];
    memcpy(halves, &lanes, sizeof halves);
    constexpr uint64_t kLowBits = 0x0101010101010101;
    constexpr uint64_t kGather = 0x0102040810204080;  // moves the low bit of byte k to bit 56 + k
    return ((halves[0] >> 7 & kLowBits) * kGather >> 56) | ((halves[1] >> 7 & kLowBits) * kGather >> 56) << 8;
#endif
}

// Sixteen bytes at a time: each matching byte compares as all ones, so subtracting the comparisons counts
// per unsigned byte lane, and the lanes are summed before any can pass 255.
uint64_t count_byte(std::string_view text, char byte) {
    const Bytes16 wanted = byte - Bytes16{};
    uint64_t count = 0;
    size_t i = 0;
    using Counts16 = unsigned char __attribute__((vector_size(16)));
    while (i + 16 <= text.size()) {
        Counts16 lanes{};
        for (int step = 0; step < 255 && i + 16 <= text.size(); ++step, i += 16)
            lanes -= reinterpret_cast<Counts16>(load16(text.data() + i) == wanted);
        uint64_t halves[2];
        memcpy(halves, &lanes, sizeof halves);
        for (uint64_t h : halves) {
            const uint64_t pairs = (h & 0x00FF00FF00FF00FFull) + (h >> 8 & 0x00FF00FF00FF00FFull);
            count += pairs * 0x0001000100010001ull >> 48;
        }
    }
    for (; i < text.size(); ++i) count += text[i] == byte;
    return count;
}

}  // namespace

size_t TokenFinder::find(std::string_view haystack, size_t from) const {
    if (from >= haystack.size() || haystack.size() - from < token_.size()) return npos;
    const char* base = haystack.data() + from;
    const size_t len = haystack.size() - from;
    const size_t m = token_.size();
    if (m == 1) {
        const void* hit = memchr(base, token_[0], len);
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : npos;
    }
    // Positions whose first and last bytes both match the token's, sixteen at a time; only those are
    // compared in full. Cheaper than a general search's set-up on short names and paths, and as fast on
    // long arenas for the short tokens people type.
    const char first = token_[0];
    const char last = token_[m - 1];
    const Bytes16 firsts = first - Bytes16{};
    const Bytes16 lasts = last - Bytes16{};
    size_t i = 0;
    for (; i + m - 1 + 16 <= len; i += 16) {
        const Bytes16 both = (load16(base + i) == firsts) & (load16(base + i + m - 1) == lasts);
        uint64_t halves[2];
        memcpy(halves, &both, sizeof halves);
        if ((halves[0] | halves[1]) == 0) continue;
        for (size_t at = i; at < i + 16; ++at)
            if (both[at - i] && memcmp(base + at + 1, token_.data() + 1, m - 2) == 0) return from + at;
    }
    for (; i + m <= len; ++i)
        if (base[i] == first && base[i + m - 1] == last && memcmp(base + i + 1, token_.data() + 1, m - 2) == 0)
            return from + i;
    return npos;
}

namespace {

// The first position from `from` on where token occurs and where(position) holds, sixteen positions at a
// time while `readable` bytes from the haystack's start allow it, then one at a time. where_lanes(at)
// gives where() of the sixteen positions from at as comparison lanes.
template <class WhereLanes, class Where>
size_t find_where(std::string_view token, std::string_view haystack, size_t from, size_t readable,
                  WhereLanes&& where_lanes, Where&& where) {
    const size_t m = token.size();
    if (from > haystack.size() || haystack.size() - from < m) return TokenFinder::npos;
    const char* base = haystack.data();
    const size_t last_start = haystack.size() - m;
    const auto rest_matches = [&](size_t at) { return m <= 2 || memcmp(base + at + 1, token.data() + 1, m - 2) == 0; };
    // The first, second and last bytes are compared together: two bytes alone pass often enough in names
    // for the full comparison to cost as much as the scan.
    const size_t second = m > 1 ? 1 : 0;
    const Bytes16 firsts = token[0] - Bytes16{};
    const Bytes16 seconds = token[second] - Bytes16{};
    const Bytes16 lasts = token[m - 1] - Bytes16{};
    size_t at = from;
    for (; at <= last_start && at + m - 1 + 16 <= std::max(readable, haystack.size()); at += 16) {
        uint64_t hits = lane_mask((load16(base + at) == firsts) & (load16(base + at + second) == seconds) &
                                  (load16(base + at + m - 1) == lasts) & where_lanes(at));
        if (last_start - at < 15) hits &= (uint64_t{1} << (last_start - at + 1)) - 1;
        for (; hits != 0; hits &= hits - 1) {
            const size_t hit = at + static_cast<size_t>(std::countr_zero(hits));
            if (rest_matches(hit)) return hit;
        }
    }
    for (; at <= last_start; ++at)
        if (base[at] == token[0] && base[at + m - 1] == token[m - 1] && where(at) && rest_matches(at)) return at;
    return TokenFinder::npos;
}

}  // namespace

size_t TokenFinder::find_within(std::string_view haystack, size_t readable) const {
    return find_where(token_, haystack, 0, readable, [](size_t) { return ~Bytes16{}; }, [](size_t) { return true; });
}

bool TokenFinder::occurs_at_boundary(std::string_view haystack, size_t from, size_t readable) const {
    if (from == 0) {
        if (haystack.starts_with(token_)) return true;
        from = 1;
    }
    // Sixteen positions at a time, each needing no letter or digit before it: a path holding the token
    // many times inside words is not searched once per occurrence.
    const char* base = haystack.data();
    const auto boundary_lanes = [base](size_t at) {
        using Unsigned16 = unsigned char __attribute__((vector_size(16)));
        const auto before = reinterpret_cast<Unsigned16>(load16(base + at - 1));
        const auto digit = before - static_cast<unsigned char>('0') < 10;
        const auto letter = (before | 0x20) - static_cast<unsigned char>('a') < 26;
        return reinterpret_cast<Bytes16>(~(digit | letter));
    };
    const auto boundary = [base](size_t at) { return !is_ascii_alnum(base[at - 1]); };
    return find_where(token_, haystack, from, readable, boundary_lanes, boundary) != npos;
}

namespace {

constexpr uint64_t kMax16 = 65535;
constexpr uint64_t kLowFields = 0xFFFFFFFF;

}  // namespace

uint64_t pack_score_ceiling(const ScoreParts& p) {
    uint64_t score = kLowFields;
    score |= (p.separators <= kMax16 ? kMax16 - p.separators : 0) << 32;
    if (p.last_in_name) score |= kLastTokenInName;
    if (p.all_at_boundary) score |= kAllAtBoundary;
    if (p.name_hits > 0) score |= kAnyInName;
    if (p.name_hits > 0 && p.app_candidate) score |= kAppByName;
    return score;
}

uint64_t pack_score(const ScoreParts& p) {
    uint64_t score = (pack_score_ceiling(p) & ~kLowFields) | (kMax16 - std::min(p.name_len, kMax16));
    if (p.name_len > 0 && p.token_count > 0) {
        const uint64_t coverage = p.name_hit_bytes * p.name_hits * kMax16 / (p.token_count * p.name_len);
        score |= std::min(coverage, kMax16) << 16;
    }
    return score;
}

QueryTerms query_terms(std::vector<std::string> tokens) {
    QueryTerms terms;
    terms.token_count = tokens.size();
    std::unordered_map<std::string, size_t> index_of;
    for (std::string& token : tokens) {
        const auto [at, added] = index_of.try_emplace(token, terms.finders.size());
        if (added)
            terms.finders.emplace_back(std::move(token));
        else
            terms.finders[at->second].count_repeat();
        terms.last = at->second;
    }
    return terms;
}

std::optional<EntryScore> score_entry(std::string_view name_lower, std::string_view path, const QueryTerms& terms,
                                      bool app_candidate, char separator) {
    ScoreParts parts;
    parts.name_len = name_lower.size();
    parts.token_count = terms.token_count;
    parts.app_candidate = app_candidate;
    for (size_t j = 0; j < terms.finders.size(); ++j) {
        const TokenFinder& f = terms.finders[j];
        const size_t first = f.find(name_lower);
        if (first != TokenFinder::npos) {
            parts.name_hits += f.repeats();
            parts.name_hit_bytes += f.size() * f.repeats();
            if (j == terms.last) parts.last_in_name = true;
        } else if (!f.occurs_in(path)) {
            return std::nullopt;
        }
        const bool at_boundary = (first != TokenFinder::npos && f.occurs_at_boundary(name_lower, first)) ||
                                 f.occurs_at_boundary(path);
        if (!at_boundary) parts.all_at_boundary = false;
    }
    parts.separators = count_byte(path, separator);
    const uint64_t score = pack_score(parts);
    return EntryScore{score, (score & kAppByName) != 0};
}

}  // namespace search_detail

namespace {

// How one volume's paths are written and which of its entries can be applications.
struct VolumeStyle {
    char drive;
    PathStyle style;
    bool mac() const { return style == PathStyle::macos; }
    char separator() const { return mac() ? '/' : '\\'; }
    bool is_absolute(std::string_view name) const {
        if (name.empty()) return false;
        if (mac()) return name[0] == '/';
        return name[0] == '/' || name[0] == '\\' || (name.size() >= 3 && name[1] == ':');
    }
    bool is_app(std::string_view name_lower) const { return mac() && !name_lower.empty() && name_lower[0] == kAppMark; }
};

// Every match a worker keeps is one of these until the ranking is made: kept small.
struct Candidate {
    uint64_t score;
    uint64_t entry_index;
    uint64_t frn;
    uint32_t volume_index;
    unsigned char drive;
    bool is_dir;
    bool is_app;
};
static_assert(sizeof(Candidate) == 32);

// Best first. Volume and entry index make the order total, so keeping the best `limit` of any subset
// and then sorting gives exactly the first `limit` of a full sort.
bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.drive != b.drive) return a.drive < b.drive;
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (a.frn != b.frn) return a.frn < b.frn;
    if (a.volume_index != b.volume_index) return a.volume_index < b.volume_index;
    return a.entry_index < b.entry_index;
}

// One worker's matches: all are counted, only the best `limit` are guaranteed to be kept. The workers of
// one search share the highest of their floors: a worker that keeps `limit` candidates scoring at least
// its floor only ever replaces them by better ones, so nothing scoring below that floor is among the best
// `limit` of the search, whichever worker sees it.
class CandidateSink {
public:
    CandidateSink(uint64_t limit, std::atomic<uint64_t>& shared_floor) : limit_(limit), shared_floor_(&shared_floor) {
        constexpr uint64_t kNeverTrim = std::numeric_limits<uint64_t>::max();
        trim_at_ = limit > (uint64_t{1} << 20) ? kNeverTrim : std::max<uint64_t>(2 * limit, 4096);
    }

    void add(const Candidate& c) {
        ++found_;
        if (c.score < floor_ || limit_ == 0 || (worst_kept_ && !ranks_before(c, *worst_kept_))) return;
        kept_.push_back(c);
        if (kept_.size() >= trim_at_) trim();
    }

    // Keeps the best `limit` and raises the floor to the worst of them, once there are that many.
    void trim() {
        if (kept_.size() < limit_ || limit_ == 0) return;
        std::nth_element(kept_.begin(), kept_.begin() + static_cast<ptrdiff_t>(limit_), kept_.end(), ranks_before);
        kept_.resize(limit_);
        // Once `limit` candidates are kept, nothing that ranks after the worst of them can enter.
        worst_kept_ = *std::max_element(kept_.begin(), kept_.end(), ranks_before);
        const uint64_t own = worst_kept_->score;
        uint64_t shared = shared_floor_->load(std::memory_order_relaxed);
        while (shared < own && !shared_floor_->compare_exchange_weak(shared, own, std::memory_order_relaxed)) {
        }
        floor_ = std::max(own, shared);
    }

    // Matches counted without being looked at: they score below the floor.
    void count(uint64_t n) { found_ += n; }

    // Takes up the floor other workers reached; called as a worker starts a piece of the scan.
    void take_shared_floor() { floor_ = std::max(floor_, shared_floor_->load(std::memory_order_relaxed)); }

    // Nothing scoring below this can enter the kept set any more.
    uint64_t floor() const { return floor_; }

    uint64_t found() const { return found_; }
    uint64_t limit() const { return limit_; }
    std::vector<Candidate>& kept() { return kept_; }

private:
    uint64_t limit_;
    std::atomic<uint64_t>* shared_floor_;
    uint64_t trim_at_;
    uint64_t found_ = 0;
    std::vector<Candidate> kept_;
    std::optional<Candidate> worst_kept_;
    uint64_t floor_ = limit_ == 0 ? std::numeric_limits<uint64_t>::max() : 0;
};

using Sinks = tbb::enumerable_thread_specific<CandidateSink>;

constexpr size_t kGrain = 8192;
// An entry read through the interface costs several lookups: smaller pieces keep every worker busy.
constexpr size_t kPerEntryGrain = 1024;

template <class Body>
void parallel_range(uint64_t n, Body&& body, size_t grain = kGrain) {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, grain),
                      [&](const tbb::blocked_range<uint64_t>& r) { body(r.begin(), r.end()); });
}

// Reads a database through its contiguous storage, with the same range checks as its accessors.
struct FlatAccess {
    const FlatView& v;
    const SearchDatabase& db;
    std::span<const uint32_t> parents;  // per file, as file_parent_dirs()

    uint64_t file_len() const { return v.files.size(); }
    uint64_t dir_len() const { return v.dirs.size(); }
    const CompactEntry& file(uint64_t i) const { return v.files[i]; }
    const CompactEntry& dir(uint64_t i) const { return v.dirs[i]; }
    std::string_view lower(const CompactEntry& e) const {
        return checked_slice(v.names_lower, e.lower_offset, e.lower_len, "lower-case name");
    }
    std::string_view dir_path(uint64_t d) const {
        if (d >= v.dir_path_index.size()) throw InvariantError("internal error: directory path index out of range");
        return checked_slice(v.dir_path_arena, v.dir_path_index[d].offset, v.dir_path_index[d].length,
                             "directory path");
    }
    uint32_t parent(uint64_t file) const { return parents[file]; }

    // Set when the storage is the base of a layered view, which `view` is.
    const LayeredView* layers = nullptr;
    const SearchDatabase* view = nullptr;

    bool file_hidden(uint64_t i) const { return bit_set(layers->hidden_files, i); }
    bool file_changed(uint64_t i) const {
        const uint32_t d = parents[i];
        return d == kNoParentDir ? layers->rootless_files_changed : bit_set(layers->changed_dirs, d);
    }
    bool dir_changed(uint64_t d) const { return bit_set(layers->changed_dirs, d); }
};

// Starts of the token's occurrences in an arena, ascending, or nullopt as soon as there are more than
// `cap`. The arena is cut into chunks searched in parallel, each reaching into the next by the token's
// length less one so that no occurrence is lost at a cut.
std::optional<std::vector<uint64_t>> occurrences(std::string_view arena, const TokenFinder& f, uint64_t cap) {
    constexpr size_t kChunk = size_t{1} << 18;
    const size_t chunks = (arena.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<uint64_t>> found(chunks);
    std::atomic<uint64_t> total{0};
    std::atomic<bool> over{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c < r.end() && !over.load(std::memory_order_relaxed); ++c) {
            const size_t begin = c * kChunk;
            const std::string_view piece = arena.substr(begin, kChunk + f.size() - 1);
            std::vector<uint64_t>& local = found[c];
            for (size_t pos = f.find(piece); pos < kChunk; pos = f.find(piece, pos + 1)) {
                local.push_back(begin + pos);
                if (local.size() > cap) break;
            }
            if (total.fetch_add(local.size(), std::memory_order_relaxed) + local.size() > cap) over = true;
        }
    });
    if (over) return std::nullopt;
    std::vector<uint64_t> all;
    all.reserve(total.load());
    for (const std::vector<uint64_t>& local : found) all.insert(all.end(), local.begin(), local.end());
    return all;
}

// The entries whose lower-case names cover any of the ascending arena offsets, each once, ascending.
// Only meaningful when the names lie in entry order.
std::vector<uint64_t> entries_covering(std::span<const CompactEntry> entries, std::span<const uint64_t> offsets) {
    std::vector<uint64_t> out;
    auto from = entries.begin();
    for (uint64_t at : offsets) {
        from = std::upper_bound(from, entries.end(), at,
                                [](uint64_t offset, const CompactEntry& e) { return offset < e.lower_offset; });
        if (from == entries.begin()) continue;
        const auto i = static_cast<uint64_t>(from - entries.begin()) - 1;
        if (at >= uint64_t{entries[i].lower_offset} + entries[i].lower_len) continue;
        if (out.empty() || out.back() != i) out.push_back(i);
    }
    return out;
}

// What the tokens of a query find in each directory path: per token whether the path holds it and whether
// at a word boundary, and the path's separator count. Built once per query, so that a file is scored from
// its name and its parent's record instead of searching the parent's path again for every file.
class DirRecords {
public:
    DirRecords(const FlatAccess& db, std::span<const TokenFinder> finders, const std::vector<bool>& in_some_path,
               std::span<const uint16_t> separators)
        : words_((finders.size() + 63) / 64),
          count_(db.dir_len()),
          // Left uninitialised: every record is written in full by the parallel pass, so the pages are
          // first touched there rather than zeroed on one thread.
          masks_(std::make_unique_for_overwrite<uint64_t[]>(count_ * 2 * words_)),
          separators_(separators),
          ceilings_(std::make_unique_for_overwrite<uint64_t[]>(count_)),
          empty_(2 * words_, 0) {
        if (separators_.size() != count_) throw InvariantError("internal error: separator counts do not match the directories");
        const char* paths_end = db.v.dir_path_arena.data() + db.v.dir_path_arena.size();
        parallel_range(count_, [&](uint64_t begin, uint64_t end) {
            for (uint64_t d = begin; d < end; ++d) {
                ceilings_[d] = ceiling_of(separators_[d]);
                uint64_t* contains = &masks_[d * 2 * words_];
                uint64_t* boundary = contains + words_;
                std::fill_n(contains, 2 * words_, 0);
                for (size_t j = 0; j < finders.size(); ++j) {
                    if (!in_some_path[j]) continue;
                    const std::string_view path = db.dir_path(d);
                    const size_t readable = static_cast<size_t>(paths_end - path.data());
                    const size_t first = finders[j].find_within(path, readable);
                    if (first == TokenFinder::npos) continue;
                    contains[j / 64] |= uint64_t{1} << (j % 64);
                    if (finders[j].occurs_at_boundary(path, first, readable)) boundary[j / 64] |= uint64_t{1} << (j % 64);
                }
            }
        });
    }

    struct View {
        const uint64_t* contains;
        const uint64_t* boundary;
        uint16_t separators;
        // No entry scored from this path scores above it, whatever its name holds (an application's
        // name on macOS aside).
        uint64_t ceiling;
        bool has(size_t j) const { return contains[j / 64] >> (j % 64) & 1; }
        bool at_boundary(size_t j) const { return boundary[j / 64] >> (j % 64) & 1; }
    };

    // The record of directory d, or of the empty path of a file whose parent is no directory. A database
    // whose number lookup names a directory it does not have is broken.
    View at(uint64_t d) const {
        if (d == kNoParentDir) return View{empty_.data(), empty_.data() + words_, 0, ceiling_of(0)};
        if (d >= count_) throw InvariantError("internal error: directory index out of range");
        const uint64_t* contains = &masks_[d * 2 * words_];
        return View{contains, contains + words_, separators_[d], ceilings_[d]};
    }

private:
    static uint64_t ceiling_of(uint16_t separators) {
        search_detail::ScoreParts best;
        best.separators = separators;
        best.name_hits = 1;
        best.last_in_name = true;
        return search_detail::pack_score_ceiling(best);
    }

    size_t words_;
    uint64_t count_;
    std::unique_ptr<uint64_t[]> masks_;  // per directory: the contains words, then the boundary words
    std::span<const uint16_t> separators_;
    std::unique_ptr<uint64_t[]> ceilings_;
    std::vector<uint64_t> empty_;
};

// Runs body(begin, end, index_at) in parallel over [0, n), or over the listed indexes only.
template <class Body>
void parallel_indexes(uint64_t n, const std::vector<uint64_t>* listed, Body&& body) {
    if (!listed) {
        parallel_range(n, [&](uint64_t begin, uint64_t end) { body(begin, end, [](uint64_t k) { return k; }); });
        return;
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, listed->size(), 256), [&](const tbb::blocked_range<uint64_t>& r) {
        body(r.begin(), r.end(), [listed](uint64_t k) { return (*listed)[k]; });
    });
}

class VolumeScan {
public:
    VolumeScan(const FlatAccess& db, const search_detail::QueryTerms& terms, VolumeStyle style, uint32_t volume_index,
               Sinks& sinks)
        : db_(db), terms_(terms), finders_(terms.finders), style_(style), volume_index_(volume_index), sinks_(sinks) {
        // A token that no directory path holds can only match through names; the concatenated arena is a
        // superset of every path, so this never rules out a real match.
        for (const TokenFinder& f : finders_)
            in_some_path_.push_back(occurrences(db_.v.dir_path_arena, f, 0) == std::nullopt ||
                                    (db_.layers && f.occurs_in(db_.layers->added_paths)));
        // Names are searched first for the tokens that only a name can hold: most names fail on those.
        for (bool in_path : {false, true})
            for (size_t j = 0; j < finders_.size(); ++j)
                if (in_some_path_[j] == in_path) name_order_.push_back(j);
        for (const TokenFinder& f : finders_) {
            uint64_t classes = 0;
            for (const char c : f.token()) classes |= byte_class_bit(static_cast<unsigned char>(c));
            token_classes_.push_back(classes);
            token_start_classes_.push_back(byte_class_bit(static_cast<unsigned char>(f.token()[0])));
        }
    }

    // Per token, whether some directory path may hold it; false means only names can.
    const std::vector<bool>& in_some_path() const { return in_some_path_; }

    void run() {
        if (auto listed = entries_named_by_rare_token()) {
            scan_listed(listed->files, listed->dirs);
            return;
        }
        const DirRecords records(db_, finders_, in_some_path_, db_.db.dir_separator_counts(style_.separator()));
        if (const std::span<const FileRun> runs = db_.db.file_runs(); !runs.empty()) {
            scan_runs(records, runs);
        } else {
            scan_files(nullptr, [&](std::string_view name, std::span<size_t> firsts, uint64_t floor,
                                    uint32_t parent) -> std::optional<uint64_t> {
                const DirRecords::View path = records.at(parent);
                return match_and_score(name, firsts, path, path.ceiling, floor, false);
            });
        }
        const uint64_t app_bit = style_.mac() ? search_detail::kAppByName : 0;
        scan_dirs(nullptr, [&](std::string_view name, std::span<size_t> firsts, uint64_t floor,
                               uint64_t i) -> std::optional<uint64_t> {
            const DirRecords::View path = records.at(i);
            return match_and_score(name, firsts, path, path.ceiling | app_bit, floor, true);
        });
    }

private:
    struct Listed {
        std::vector<uint64_t> files;
        std::vector<uint64_t> dirs;
    };

    // With a token that no directory path holds, only entries whose names hold it can match. When they are
    // few (or none) and the names lie in entry order, they are found in the name arena read as one block
    // and mapped back by offset, so that the other entries are never read.
    std::optional<Listed> entries_named_by_rare_token() const {
        const uint64_t cap = std::max<uint64_t>((db_.file_len() + db_.dir_len()) / 256, 16);
        for (size_t j = 0; j < finders_.size(); ++j) {
            if (in_some_path_[j]) continue;
            const auto hits = occurrences(db_.v.names_lower, finders_[j], cap);
            if (!hits) continue;
            if (hits->empty()) return Listed{};
            if (!db_.db.lower_names_in_entry_order()) return std::nullopt;
            return Listed{entries_covering(db_.v.files, *hits), entries_covering(db_.v.dirs, *hits)};
        }
        return std::nullopt;
    }

    void scan_listed(const std::vector<uint64_t>& files, const std::vector<uint64_t>& dirs) {
        const char sep = style_.separator();
        auto score = [&](std::string_view name, std::string_view path, bool app) -> std::optional<uint64_t> {
            auto s = search_detail::score_entry(name, path, terms_, app, sep);
            return s ? std::optional(s->score) : std::nullopt;
        };
        scan_files(&files, [&](std::string_view name, std::span<size_t>, uint64_t, uint32_t parent) -> std::optional<uint64_t> {
            return score(name, parent == kNoParentDir ? std::string_view{} : db_.dir_path(parent), false);
        });
        scan_dirs(&dirs, [&](std::string_view name, std::span<size_t>, uint64_t, uint64_t i) -> std::optional<uint64_t> {
            return score(name, db_.dir_path(i), style_.is_app(name));
        });
    }

    // Whether an entry matches, and its score: nothing when the name lacks a token that the path lacks
    // too. The name is searched first for those tokens, the ones that only a name can hold leading; a
    // match whose ceiling stays below `floor` cannot be kept, and the ceiling is returned without
    // searching the name for the tokens the path holds. Whether a directory is an application is read
    // from its name only then.
    std::optional<uint64_t> match_and_score(std::string_view name, std::span<size_t> firsts,
                                            const DirRecords::View& path, uint64_t ceiling, uint64_t floor,
                                            bool is_dir) const {
        const size_t readable = static_cast<size_t>(names_end_ - name.data());
        for (size_t j : name_order_) {
            if (path.has(j)) continue;
            firsts[j] = finders_[j].find_within(name, readable);
            if (firsts[j] == TokenFinder::npos) return std::nullopt;
        }
        if (ceiling < floor) return ceiling;
        for (size_t j = 0; j < finders_.size(); ++j)
            if (path.has(j)) firsts[j] = finders_[j].find_within(name, readable);
        return score_from_record(name, firsts, path, is_dir && style_.is_app(name), floor);
    }

    // Scores a matching entry from its name (in the arena), each token's first position in it, and the
    // record of the path that applies: the parent's for a file, its own for a directory. When even the
    // best shortness and coverage would leave the score below `floor`, the entry cannot be kept: that
    // bound is returned, without testing the name for boundaries once it falls below.
    uint64_t score_from_record(std::string_view name, std::span<const size_t> firsts, const DirRecords::View& path,
                               bool app, uint64_t floor) const {
        search_detail::ScoreParts parts;
        parts.name_len = name.size();
        parts.token_count = terms_.token_count;
        parts.app_candidate = app;
        for (size_t j = 0; j < finders_.size(); ++j) {
            if (firsts[j] != TokenFinder::npos) {
                parts.name_hits += finders_[j].repeats();
                parts.name_hit_bytes += finders_[j].size() * finders_[j].repeats();
                if (j == terms_.last) parts.last_in_name = true;
            } else if (!path.at_boundary(j)) {
                parts.all_at_boundary = false;
            }
        }
        parts.separators = path.separators;
        uint64_t ceiling = search_detail::pack_score_ceiling(parts);
        const size_t readable = static_cast<size_t>(names_end_ - name.data());
        for (size_t j = 0; j < finders_.size() && parts.all_at_boundary && ceiling >= floor; ++j) {
            if (firsts[j] == TokenFinder::npos || path.at_boundary(j)) continue;
            if (finders_[j].occurs_at_boundary(name, firsts[j], readable)) continue;
            parts.all_at_boundary = false;
            ceiling = search_detail::pack_score_ceiling(parts);
        }
        return ceiling < floor ? ceiling : search_detail::pack_score(parts);
    }

    // Every file run by run. What a run's names may hold (their byte classes) and its parent's record
    // bound what any of its files can score: a run where some token can be in neither is passed over,
    // and one whose bound lies below the floor while its parent's path holds every token is only counted.
    void scan_runs(const DirRecords& records, std::span<const FileRun> runs) {
        const uint64_t count = runs.size() - 1;
        const auto bounds = std::make_unique_for_overwrite<uint64_t[]>(count);
        tbb::enumerable_thread_specific<std::vector<uint64_t>> files_by_rank([] { return std::vector<uint64_t>(kRanks); });
        parallel_range(count, [&](uint64_t begin, uint64_t end) {
            std::vector<uint64_t>& by_rank = files_by_rank.local();
            for (uint64_t r = begin; r < end; ++r) {
                if (db_.layers && run_changed_in_view(runs[r], runs[r + 1].first)) {
                    bounds[r] = kThroughView;
                    continue;
                }
                const auto bound = bound_of(runs[r], records.at(runs[r].parent));
                bounds[r] = bound ? bound->ceiling | (bound->all_in_path ? kAllInPath : 0) : kNothing;
                if (bound) by_rank[rank_of(bound->ceiling)] += runs[r + 1].first - runs[r].first;
            }
        });
        seed_floor(records, runs, std::span(bounds.get(), count), files_by_rank.combine([](auto a, const auto& b) {
            for (size_t k = 0; k < kRanks; ++k) a[k] += b[k];
            return a;
        }));
        parallel_range(count, [&](uint64_t begin, uint64_t end) {
            CandidateSink& sink = sinks_.local();
            std::vector<size_t> firsts(finders_.size());
            for (uint64_t r = begin; r < end; ++r) scan_run(sink, firsts, records, runs, r, bounds[r]);
        });
    }

    // A run's stored bound: its ceiling, kAllInPath when its parent's path holds every token; kThroughView
    // when the layered view changes it; kNothing when nothing in it can match or it was already scanned.
    static constexpr uint64_t kAllInPath = uint64_t{1} << 63;
    static constexpr uint64_t kThroughView = uint64_t{1} << 62;
    static constexpr uint64_t kNothing = 0;
    static constexpr uint64_t kCeilingBits = (uint64_t{1} << 52) - 1;

    // Ceilings coarsely ranked, best last: the match flags, then the shallowest 256 depths one by one.
    static constexpr size_t kRanks = 16 * 256;
    static size_t rank_of(uint64_t ceiling) {
        const uint64_t shallowness = ceiling >> 32 & 0xFFFF;
        return static_cast<size_t>((ceiling >> 48 & 0xF) << 8 | (shallowness >= 65280 ? shallowness - 65280 : 0));
    }

    // With a small limit, the runs that may score best are scanned first on this thread, enough files
    // that its best `limit` set a floor the parallel scan starts from; those runs are then marked done.
    void seed_floor(const DirRecords& records, std::span<const FileRun> runs, std::span<uint64_t> bounds,
                    const std::vector<uint64_t>& files_by_rank) {
        CandidateSink& sink = sinks_.local();
        if (sink.limit() == 0 || sink.limit() > 4096) return;
        const uint64_t wanted = 4 * sink.limit() + 256;
        size_t lowest = kRanks;
        for (uint64_t seen = 0; lowest > 0 && seen < wanted;) seen += files_by_rank[--lowest];
        std::vector<size_t> firsts(finders_.size());
        uint64_t taken = 0;
        for (uint64_t r = 0; r < bounds.size(); ++r) {
            if (bounds[r] == kNothing || (bounds[r] & kThroughView)) continue;
            const size_t rank = rank_of(bounds[r] & kCeilingBits);
            if (rank < lowest || (rank == lowest && taken >= wanted)) continue;
            scan_run(sink, firsts, records, runs, r, bounds[r]);
            taken += runs[r + 1].first - runs[r].first;
            bounds[r] = kNothing;
        }
        sink.trim();
    }

    // Scans run r by its stored bound.
    void scan_run(CandidateSink& sink, std::span<size_t> firsts, const DirRecords& records,
                  std::span<const FileRun> runs, uint64_t r, uint64_t bound) {
        const uint64_t first = runs[r].first;
        const uint64_t last = runs[r + 1].first;
        if (bound == kNothing) return;
        if (bound & kThroughView) {
            for (uint64_t i = first; i < last; ++i)
                score_file(sink, i, [&](std::string_view name, uint64_t floor) {
                    const DirRecords::View path = records.at(db_.parent(i));
                    return match_and_score(name, firsts, path, path.ceiling, floor, false);
                });
            return;
        }
        const uint64_t ceiling = bound & kCeilingBits;
        sink.take_shared_floor();
        if ((bound & kAllInPath) && ceiling < sink.floor()) {
            sink.count(last - first);
            return;
        }
        const DirRecords::View path = records.at(runs[r].parent);
        for (uint64_t i = first; i < last; ++i) {
            const CompactEntry& e = db_.file(i);
            if (auto s = match_and_score(db_.lower(e), firsts, path, ceiling, sink.floor(), false))
                sink.add(candidate(*s, i, e.frn, false));
        }
    }

    struct RunBound {
        uint64_t ceiling;  // no file of the run scores above it
        bool all_in_path;  // the parent's path holds every token: every file of the run matches
    };

    // Nothing when no file of the run can match: some token is in neither its parent's path nor, by the
    // byte classes, any of its names.
    std::optional<RunBound> bound_of(const FileRun& run, const DirRecords::View& path) const {
        search_detail::ScoreParts best;
        best.separators = path.separators;
        bool all_in_path = true;
        for (size_t j = 0; j < finders_.size(); ++j) {
            const bool in_names = (token_classes_[j] & ~run.name_classes) == 0;
            if (!path.has(j)) {
                if (!in_names) return std::nullopt;
                all_in_path = false;
            }
            if (in_names) {
                best.name_hits = 1;
                if (j == terms_.last) best.last_in_name = true;
            }
            if (!path.at_boundary(j) && !(in_names && (token_start_classes_[j] & run.word_start_classes)))
                best.all_at_boundary = false;
        }
        return RunBound{search_detail::pack_score_ceiling(best), all_in_path};
    }

    // Whether the layered view changes or hides a file of the run: then its files go one by one.
    bool run_changed_in_view(const FileRun& run, uint64_t end) const {
        if (run.parent == kNoParentDir ? db_.layers->rootless_files_changed : db_.dir_changed(run.parent)) return true;
        for (uint64_t i = run.first; i < end; ++i)
            if (db_.file_hidden(i)) return true;
        return false;
    }

    // Scores file i with score(lower-case name, the sink's floor), unless it is deleted; a file the layered
    // view changes is scored from what the view reports.
    template <class Score>
    void score_file(CandidateSink& sink, uint64_t i, Score&& score) {
        const CompactEntry& e = db_.file(i);
        if (e.flags & kEntryDeleted) return;
        if (db_.layers && (db_.file_hidden(i) || db_.file_changed(i))) {
            if (!db_.file_hidden(i)) score_in_view(sink, db_.view->file_entry(i), i, false);
            return;
        }
        if (auto s = score(db_.lower(e), sink.floor())) sink.add(candidate(*s, i, e.frn, false));
    }

    // Runs score(lower-case name, token positions scratch, the sink's floor, parent directory index) over
    // the live files, all or the listed ones, in parallel and collects the matches it scores.
    template <class Score>
    void scan_files(const std::vector<uint64_t>* listed, Score&& score) {
        parallel_indexes(db_.file_len(), listed, [&](uint64_t begin, uint64_t end, auto index_at) {
            CandidateSink& sink = sinks_.local();
            sink.take_shared_floor();
            std::vector<size_t> firsts(finders_.size());
            for (uint64_t k = begin; k < end; ++k) {
                const uint64_t i = index_at(k);
                score_file(sink, i, [&](std::string_view name, uint64_t floor) {
                    return score(name, std::span(firsts), floor, db_.parent(i));
                });
            }
        });
    }

    // Runs score(lower-case name, token positions scratch, the sink's floor, directory index) over the live
    // directories.
    template <class Score>
    void scan_dirs(const std::vector<uint64_t>* listed, Score&& score) {
        parallel_indexes(db_.dir_len(), listed, [&](uint64_t begin, uint64_t end, auto index_at) {
            CandidateSink& sink = sinks_.local();
            sink.take_shared_floor();
            std::vector<size_t> firsts(finders_.size());
            for (uint64_t k = begin; k < end; ++k) {
                const uint64_t i = index_at(k);
                const CompactEntry& e = db_.dir(i);
                if (e.flags & kEntryDeleted) continue;
                if (db_.layers && db_.dir_changed(i)) {
                    score_in_view(sink, db_.view->dir_entry(i), i, true);
                    continue;
                }
                if (auto s = score(db_.lower(e), std::span(firsts), sink.floor(), i)) sink.add(candidate(*s, i, e.frn, true));
            }
        });
    }

    // An entry the layered view changes, scored from what the view reports, as the per-entry scan does.
    void score_in_view(CandidateSink& sink, const CompactEntry& e, uint64_t i, bool is_dir) const {
        const SearchDatabase& view = *db_.view;
        if (view.entry_is_deleted(e)) return;
        const std::string_view name = view.name_lower(e);
        const std::string_view path =
            is_dir ? view.dir_path_lower_at(static_cast<uint32_t>(i)) : view.parent_dir_path_lower(e.parent_frn);
        if (auto s = search_detail::score_entry(name, path, terms_, is_dir && style_.is_app(name), style_.separator()))
            sink.add(candidate(s->score, i, e.frn, is_dir));
    }

    Candidate candidate(uint64_t score, uint64_t index, uint64_t frn, bool is_dir) const {
        const bool is_app = (score & search_detail::kAppByName) != 0;
        return Candidate{score, index, frn, volume_index_, static_cast<unsigned char>(style_.drive), is_dir, is_app};
    }

    const FlatAccess& db_;
    const search_detail::QueryTerms& terms_;
    std::span<const TokenFinder> finders_;
    VolumeStyle style_;
    uint32_t volume_index_;
    Sinks& sinks_;
    std::vector<bool> in_some_path_;
    std::vector<size_t> name_order_;
    // Per token, the byte classes of its bytes and the class of its first byte.
    std::vector<uint64_t> token_classes_;
    std::vector<uint64_t> token_start_classes_;
    // Where the lower-case name arena ends: the names searched lie in it.
    const char* names_end_ = db_.v.names_lower.data() + db_.v.names_lower.size();
};

// Every entry from the given indexes on through the read interface, scored by score_entry alone: the
// reference the optimised scan agrees with, the scan for databases without contiguous storage, and the
// scan of the entries a layered view holds beside its base.
// Tokens that no path holds (in_some_path false) are looked for in the name before the path is read.
void scan_per_entry(const SearchDatabase& db, const search_detail::QueryTerms& terms, VolumeStyle style,
                    uint32_t volume_index, Sinks& sinks, uint64_t files_from = 0, uint64_t dirs_from = 0,
                    const std::vector<bool>* in_some_path = nullptr) {
    const std::vector<TokenFinder>& finders = terms.finders;
    auto name_can_match = [&](std::string_view name) {
        if (!in_some_path) return true;
        for (size_t j = 0; j < finders.size(); ++j)
            if (!(*in_some_path)[j] && !finders[j].occurs_in(name)) return false;
        return true;
    };
    auto emit = [&](CandidateSink& sink, const CompactEntry& e, uint64_t i, auto path_of, bool is_dir) {
        const std::string_view name = db.name_lower(e);
        if (!name_can_match(name)) return;
        const std::string_view path = path_of();
        const bool app = is_dir && style.is_app(name);
        if (auto s = search_detail::score_entry(name, path, terms, app, style.separator()))
            sink.add(Candidate{s->score, i, e.frn, volume_index, static_cast<unsigned char>(style.drive), is_dir,
                               s->is_app});
    };
    const uint64_t files = db.file_len() > files_from ? db.file_len() - files_from : 0;
    const uint64_t dirs = db.dir_len() > dirs_from ? db.dir_len() - dirs_from : 0;
    parallel_range(files, [&](uint64_t begin, uint64_t end) {
        CandidateSink& sink = sinks.local();
        for (uint64_t i = files_from + begin; i < files_from + end; ++i) {
            const CompactEntry e = db.file_entry(i);
            if (!db.entry_is_deleted(e)) emit(sink, e, i, [&] { return db.parent_dir_path_lower(e.parent_frn); }, false);
        }
    }, kPerEntryGrain);
    parallel_range(dirs, [&](uint64_t begin, uint64_t end) {
        CandidateSink& sink = sinks.local();
        for (uint64_t i = dirs_from + begin; i < dirs_from + end; ++i) {
            const CompactEntry e = db.dir_entry(i);
            if (!db.entry_is_deleted(e))
                emit(sink, e, i, [&] { return db.dir_path_lower_at(static_cast<uint32_t>(i)); }, true);
        }
    }, kPerEntryGrain);
}

// Returns, per token, whether some directory path may hold it.
std::vector<bool> scan_flat(const FlatAccess& access, const search_detail::QueryTerms& terms, VolumeStyle style,
                            uint32_t volume_index, Sinks& sinks) {
    if (access.parents.size() != access.file_len())
        throw InvariantError("internal error: parent table does not match the files");
    VolumeScan scan(access, terms, style, volume_index, sinks);
    scan.run();
    return scan.in_some_path();
}

// The best `limit` of every worker's candidates, best first. Each worker's list is sorted where it lies and
// the lists are merged straight into the ranking: no copy of all candidates is made, so a search keeping
// every match leaves behind little beyond its ranking.
std::vector<RankedHit> merge_ranked(Sinks& sinks, uint64_t limit) {
    std::vector<std::vector<Candidate>*> lists;
    size_t kept = 0;
    for (CandidateSink& sink : sinks) {
        sink.trim();
        if (sink.kept().empty()) continue;
        lists.push_back(&sink.kept());
        kept += sink.kept().size();
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, kept));
    tbb::parallel_for(size_t{0}, lists.size(), [&](size_t i) {
        std::vector<Candidate>& list = *lists[i];
        if (list.size() > take) {
            std::nth_element(list.begin(), list.begin() + static_cast<ptrdiff_t>(take), list.end(), ranks_before);
            list.resize(take);
        }
        std::sort(list.begin(), list.end(), ranks_before);
    });
    std::vector<RankedHit> hits;
    hits.reserve(take);
    // As many lists as workers: the best head is found by looking at each.
    std::vector<size_t> next(lists.size(), 0);
    while (hits.size() < take) {
        size_t best = lists.size();
        for (size_t i = 0; i < lists.size(); ++i) {
            if (next[i] == lists[i]->size()) continue;
            if (best == lists.size() || ranks_before((*lists[i])[next[i]], (*lists[best])[next[best]])) best = i;
        }
        const Candidate& c = (*lists[best])[next[best]++];
        hits.push_back(RankedHit{c.entry_index, c.volume_index, c.is_dir, c.is_app});
    }
    return hits;
}

// Builds result paths from the names as stored, caching each directory's path for the search.
class PathBuilder {
public:
    PathBuilder(const SearchDatabase& db, VolumeStyle style) : db_(db), style_(style) {}

    std::string path_of(const RankedHit& hit) {
        const CompactEntry e = hit.is_dir != 0 ? db_.dir_entry(hit.entry_index) : db_.file_entry(hit.entry_index);
        const std::string_view name = db_.name(e);
        if (style_.is_absolute(name)) return std::string(name);
        const std::string& parent = parent_path(e.parent_frn);
        std::string path = parent;
        if (path.empty() || path.back() != style_.separator()) path.push_back(style_.separator());
        path.append(name);
        return path;
    }

private:
    const std::string& parent_path(uint64_t parent_frn) {
        if (auto it = cache_.find(parent_frn); it != cache_.end()) return it->second;
        std::vector<std::string_view> components;
        std::unordered_set<uint64_t> visited;
        for (uint64_t current = parent_frn;;) {
            const auto index = db_.dir_index_by_frn(current);
            if (!index || !visited.insert(current).second) break;
            const CompactEntry dir = db_.dir_entry(*index);
            const std::string_view name = db_.name(dir);
            if (name.empty() || name == ".") break;
            components.push_back(name);
            if (style_.is_absolute(name)) break;
            current = dir.parent_frn;
        }
        std::string joined;
        for (auto it = components.rbegin(); it != components.rend(); ++it) {
            if (it != components.rbegin()) joined.push_back(style_.separator());
            joined.append(*it);
        }
        std::string path;
        if (!components.empty() && style_.is_absolute(components.back())) {
            path = std::move(joined);
        } else {
            path = style_.mac() ? std::string("/") : std::string{style_.drive, ':', '\\'};
            path += joined;
        }
        return cache_.emplace(parent_frn, std::move(path)).first->second;
    }

    const SearchDatabase& db_;
    VolumeStyle style_;
    std::unordered_map<uint64_t, std::string> cache_;
};

}  // namespace

namespace search_detail {

Result<RankedSearch> rank_files_multi(std::string_view query, std::span<const SearchVolume> volumes, uint64_t limit,
                                      Strategy strategy) {
    const auto started = std::chrono::steady_clock::now();
    const QueryTerms terms = query_terms(tokenize(query));
    if (terms.finders.empty()) return RankedSearch{};

    try {
        std::atomic<uint64_t> shared_floor{0};
        Sinks sinks([limit, &shared_floor] { return CandidateSink(limit, shared_floor); });
        for (uint32_t v = 0; v < volumes.size(); ++v) {
            const SearchDatabase& db = *volumes[v].db;
            const VolumeStyle style{volumes[v].drive, volumes[v].style};
            const bool optimised = strategy == Strategy::Optimised;
            const auto flat = optimised ? db.flat_view() : std::nullopt;
            const auto layered = optimised && !flat ? db.layered_view() : std::nullopt;
            const auto base_flat = layered ? layered->base->flat_view() : std::nullopt;
            if (flat) {
                (void)scan_flat(FlatAccess{*flat, db, db.file_parent_dirs()}, terms, style, v, sinks);
            } else if (base_flat) {
                const SearchDatabase& base = *layered->base;
                if (layered->hidden_files.size() * 64 < base.file_len() || layered->changed_dirs.size() * 64 < base.dir_len())
                    throw InvariantError("internal error: layer marks do not cover the base");
                const FlatAccess access{*base_flat, base, base.file_parent_dirs(), &*layered, &db};
                const std::vector<bool> in_some_path = scan_flat(access, terms, style, v, sinks);
                scan_per_entry(db, terms, style, v, sinks, base.file_len(), base.dir_len(), &in_some_path);
            } else {
                scan_per_entry(db, terms, style, v, sinks);
            }
        }

        RankedSearch out;
        for (const CandidateSink& sink : sinks) out.found += sink.found();
        out.hits = merge_ranked(sinks, limit);
        out.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return out;
    } catch (const InvariantError& e) {
        return make_error(e.what());
    }
}

Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit, Strategy strategy) {
    auto ranked = rank_files_multi(query, volumes, limit, strategy);
    if (!ranked) return std::move(ranked).take_error();
    SearchOutcome out{{}, ranked->found, ranked->elapsed_secs};
    if (ranked->hits.empty()) return out;
    const auto paths_started = std::chrono::steady_clock::now();
    out.results.reserve(ranked->hits.size());
    ResultPaths paths(volumes);
    for (const RankedHit& hit : ranked->hits) out.results.push_back(paths.result_of(hit));
    out.elapsed_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - paths_started).count();
    return out;
}

}  // namespace search_detail

struct ResultPaths::Builders {
    std::span<const SearchVolume> volumes;
    std::vector<std::optional<PathBuilder>> of_volume;
};

ResultPaths::ResultPaths(std::span<const SearchVolume> volumes)
    : builders_(std::make_unique<Builders>(Builders{volumes, std::vector<std::optional<PathBuilder>>(volumes.size())})) {}

ResultPaths::~ResultPaths() = default;

SearchResult ResultPaths::result_of(const RankedHit& hit) {
    auto& builder = builders_->of_volume[hit.volume_index];
    const SearchVolume& volume = builders_->volumes[hit.volume_index];
    if (!builder) builder.emplace(*volume.db, VolumeStyle{volume.drive, volume.style});
    return SearchResult{builder->path_of(hit), hit.is_dir != 0, hit.is_app != 0};
}

Result<RankedSearch> rank_files_multi(std::string_view query, std::span<const SearchVolume> volumes, uint64_t limit) {
    return search_detail::rank_files_multi(query, volumes, limit, search_detail::Strategy::Optimised);
}

Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit) {
    return search_detail::search_files_multi(query, volumes, limit, search_detail::Strategy::Optimised);
}

}  // namespace norvex
