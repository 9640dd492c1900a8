#include "db/search.hpp"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <limits>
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

constexpr size_t kShortHaystack = 64;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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
    if (len > kShortHaystack) {
        const void* hit = memmem(base, len, token_.data(), m);
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : npos;
    }
    // Most names are short: there a first/last-byte filter beats a general search's set-up cost.
    const char first = token_[0];
    const char last = token_[m - 1];
    for (size_t i = 0; i + m <= len; ++i)
        if (base[i] == first && base[i + m - 1] == last && memcmp(base + i + 1, token_.data() + 1, m - 2) == 0)
            return from + i;
    return npos;
}

bool TokenFinder::occurs_at_boundary(std::string_view haystack, size_t from) const {
    for (size_t pos = find(haystack, from); pos != npos; pos = find(haystack, pos + 1))
        if (pos == 0 || !is_ascii_alnum(haystack[pos - 1])) return true;
    return false;
}

uint64_t pack_score(const ScoreParts& p) {
    constexpr uint64_t kMax16 = 65535;
    uint64_t score = kMax16 - std::min(p.name_len, kMax16);
    if (p.name_len > 0 && p.token_count > 0) {
        const uint64_t coverage = p.name_hit_bytes * p.name_hits * kMax16 / (p.token_count * p.name_len);
        score |= std::min(coverage, kMax16) << 16;
    }
    score |= (p.separators <= kMax16 ? kMax16 - p.separators : 0) << 32;
    if (p.last_in_name) score |= kLastTokenInName;
    if (p.all_at_boundary) score |= kAllAtBoundary;
    if (p.name_hits > 0) score |= kAnyInName;
    if (p.name_hits > 0 && p.app_candidate) score |= kAppByName;
    return score;
}

std::optional<EntryScore> score_entry(std::string_view name_lower, std::string_view path,
                                      std::span<const TokenFinder> finders, bool app_candidate, char separator) {
    ScoreParts parts;
    parts.name_len = name_lower.size();
    parts.token_count = finders.size();
    parts.app_candidate = app_candidate;
    for (size_t j = 0; j < finders.size(); ++j) {
        const TokenFinder& f = finders[j];
        const size_t first = f.find(name_lower);
        if (first != TokenFinder::npos) {
            ++parts.name_hits;
            parts.name_hit_bytes += f.size();
            if (j + 1 == finders.size()) parts.last_in_name = true;
        } else if (!f.occurs_in(path)) {
            return std::nullopt;
        }
        const bool at_boundary = (first != TokenFinder::npos && f.occurs_at_boundary(name_lower, first)) ||
                                 f.occurs_at_boundary(path);
        if (!at_boundary) parts.all_at_boundary = false;
    }
    parts.separators = static_cast<uint64_t>(std::count(path.begin(), path.end(), separator));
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

struct Candidate {
    uint64_t score;
    uint64_t volume_index;
    uint64_t entry_index;
    uint64_t frn;
    unsigned char drive;
    bool is_dir;
    bool is_app;
};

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

// One worker's matches: all are counted, only the best `limit` are guaranteed to be kept.
class CandidateSink {
public:
    explicit CandidateSink(uint64_t limit) : limit_(limit) {
        constexpr uint64_t kNeverTrim = std::numeric_limits<uint64_t>::max();
        trim_at_ = limit > (uint64_t{1} << 20) ? kNeverTrim : std::max<uint64_t>(2 * limit, 4096);
    }

    void add(const Candidate& c) {
        ++found_;
        if (limit_ == 0 || (worst_kept_ && !ranks_before(c, *worst_kept_))) return;
        kept_.push_back(c);
        if (kept_.size() >= trim_at_) trim();
    }

    void trim() {
        if (kept_.size() <= limit_) return;
        std::nth_element(kept_.begin(), kept_.begin() + static_cast<ptrdiff_t>(limit_), kept_.end(), ranks_before);
        kept_.resize(limit_);
        // Once `limit` candidates are kept, nothing that ranks after the worst of them can enter.
        worst_kept_ = *std::max_element(kept_.begin(), kept_.end(), ranks_before);
    }

    uint64_t found() const { return found_; }
    std::vector<Candidate>& kept() { return kept_; }

private:
    uint64_t limit_;
    uint64_t trim_at_;
    uint64_t found_ = 0;
    std::vector<Candidate> kept_;
    std::optional<Candidate> worst_kept_;
};

using Sinks = tbb::enumerable_thread_specific<CandidateSink>;

constexpr size_t kGrain = 8192;

template <class Body>
void parallel_range(uint64_t n, Body&& body) {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, kGrain),
                      [&](const tbb::blocked_range<uint64_t>& r) { body(r.begin(), r.end()); });
}

// Reads a database through its contiguous storage, with the same range checks as its accessors.
struct FlatAccess {
    const FlatView& v;
    const SearchDatabase& db;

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
    std::optional<uint32_t> dir_index(uint64_t frn) const { return db.dir_index_by_frn(frn); }
};

// Siblings usually lie next to each other in the entry list, so one remembered lookup saves most probes.
class ParentCache {
public:
    explicit ParentCache(const FlatAccess& db) : db_(db) {}
    std::optional<uint32_t> find(uint64_t frn) {
        if (!valid_ || frn != frn_) {
            frn_ = frn;
            index_ = db_.dir_index(frn);
            valid_ = true;
        }
        return index_;
    }

private:
    const FlatAccess& db_;
    bool valid_ = false;
    uint64_t frn_ = 0;
    std::optional<uint32_t> index_;
};

constexpr size_t kSmallMatchSet = 4096;

// What a one-token query knows of a directory path: whether it holds the token, at a word boundary, and
// how many separators it has. Indexed like the directories.
struct DirRecord {
    uint16_t separators = 0;
    bool contains = false;
    bool boundary = false;
};

class VolumeScan {
public:
    VolumeScan(const FlatAccess& db, std::span<const TokenFinder> finders, VolumeStyle style, uint64_t volume_index,
               Sinks& sinks)
        : db_(db), finders_(finders), style_(style), volume_index_(volume_index), sinks_(sinks) {
        // A token that no directory path holds can only match through names; the concatenated arena is a
        // superset of every path, so this never rules out a real match.
        for (const TokenFinder& f : finders_) in_some_path_.push_back(f.occurs_in(db_.v.dir_path_arena));
    }

    void run() {
        if (finders_.size() == 1) {
            collect_single_token_dir_records();
            scan_single_token();
        } else {
            scan_general();
        }
    }

private:
    static uint16_t count_separators(std::string_view path, char sep) {
        return static_cast<uint16_t>(std::min<size_t>(std::count(path.begin(), path.end(), sep), 65535));
    }

    void collect_single_token_dir_records() {
        records_.assign(db_.dir_len(), DirRecord{});
        if (!in_some_path_[0]) return;
        const TokenFinder& f = finders_[0];
        tbb::enumerable_thread_specific<std::vector<uint32_t>> hits;
        parallel_range(db_.dir_len(), [&](uint64_t begin, uint64_t end) {
            std::vector<uint32_t>& local = hits.local();
            for (uint64_t i = begin; i < end; ++i) {
                const std::string_view path = db_.dir_path(i);
                const size_t first = f.find(path);
                if (first == TokenFinder::npos) continue;
                records_[i] = DirRecord{count_separators(path, style_.separator()), true,
                                        f.occurs_at_boundary(path, first)};
                local.push_back(static_cast<uint32_t>(i));
            }
        });
        // With few matching directories, a file whose name lacks the token looks its parent up in a small
        // map of just those instead of the whole directory map. Only the directory the database itself
        // resolves a number to counts, as for any parent lookup.
        size_t total = 0;
        for (const auto& local : hits) total += local.size();
        if (total > kSmallMatchSet) return;
        few_matching_dirs_ = true;
        for (const std::vector<uint32_t>& local : hits)
            for (uint32_t d : local)
                if (db_.dir_index(db_.dir(d).frn) == d) matching_dirs_.insert_or_assign(db_.dir(d).frn, d);
    }

    // Scores an entry of a one-token query from its name (with the token's first position in it, or npos)
    // and the record or path of the directory whose path applies: the parent for a file, itself for a
    // directory.
    std::optional<uint64_t> score_single(std::string_view name, size_t first, std::optional<uint32_t> path_dir,
                                         bool app) const {
        const TokenFinder& f = finders_[0];
        search_detail::ScoreParts parts;
        parts.name_len = name.size();
        parts.token_count = 1;
        parts.app_candidate = app;
        const DirRecord* record = path_dir ? &records_[*path_dir] : nullptr;
        if (first == TokenFinder::npos) {
            if (!record || !record->contains) return std::nullopt;
            parts.all_at_boundary = record->boundary;
            parts.separators = record->separators;
        } else {
            parts.name_hits = 1;
            parts.name_hit_bytes = f.size();
            parts.last_in_name = true;
            parts.all_at_boundary = f.occurs_at_boundary(name, first) || (record && record->contains && record->boundary);
            if (record && record->contains)
                parts.separators = record->separators;
            else if (path_dir)
                parts.separators = count_separators(db_.dir_path(*path_dir), style_.separator());
        }
        return search_detail::pack_score(parts);
    }

    void scan_single_token() {
        const TokenFinder& f = finders_[0];
        const bool via_path = in_some_path_[0];
        scan_files([&](const CompactEntry& e, std::string_view name, ParentCache& parents) -> std::optional<uint64_t> {
            const size_t first = f.find(name);
            std::optional<uint32_t> parent;
            if (first != TokenFinder::npos)
                parent = parents.find(e.parent_frn);
            else if (!via_path)
                return std::nullopt;
            else
                parent = few_matching_dirs_ ? matching_dirs_.find(e.parent_frn) : parents.find(e.parent_frn);
            return score_single(name, first, parent, false);
        });
        scan_dirs([&](uint64_t i, std::string_view name) {
            return score_single(name, f.find(name), static_cast<uint32_t>(i), style_.is_app(name));
        });
    }

    // Runs score(entry, lower-case name, parent cache) over the live files in parallel and collects the
    // matches it scores.
    template <class Score>
    void scan_files(Score&& score) {
        parallel_range(db_.file_len(), [&](uint64_t begin, uint64_t end) {
            CandidateSink& sink = sinks_.local();
            ParentCache parents(db_);
            for (uint64_t i = begin; i < end; ++i) {
                const CompactEntry& e = db_.file(i);
                if (e.flags & kEntryDeleted) continue;
                if (auto s = score(e, db_.lower(e), parents)) sink.add(candidate(*s, i, e.frn, false));
            }
        });
    }

    // Runs score(directory index, lower-case name) over the live directories in parallel.
    template <class Score>
    void scan_dirs(Score&& score) {
        parallel_range(db_.dir_len(), [&](uint64_t begin, uint64_t end) {
            CandidateSink& sink = sinks_.local();
            for (uint64_t i = begin; i < end; ++i) {
                const CompactEntry& e = db_.dir(i);
                if (e.flags & kEntryDeleted) continue;
                if (auto s = score(i, db_.lower(e))) sink.add(candidate(*s, i, e.frn, true));
            }
        });
    }

    // Cheap rejection before the path is fetched: some token is neither in the name nor in any path.
    bool cannot_match(std::string_view name) const {
        for (size_t j = 0; j < finders_.size(); ++j)
            if (!in_some_path_[j] && !finders_[j].occurs_in(name)) return true;
        return false;
    }

    void scan_general() {
        const char sep = style_.separator();
        auto score = [&](std::string_view name, std::string_view path, bool app) -> std::optional<uint64_t> {
            auto s = search_detail::score_entry(name, path, finders_, app, sep);
            return s ? std::optional(s->score) : std::nullopt;
        };
        scan_files([&](const CompactEntry& e, std::string_view name, ParentCache& parents) -> std::optional<uint64_t> {
            if (cannot_match(name)) return std::nullopt;
            const auto parent = parents.find(e.parent_frn);
            return score(name, parent ? db_.dir_path(*parent) : std::string_view{}, false);
        });
        scan_dirs([&](uint64_t i, std::string_view name) -> std::optional<uint64_t> {
            if (cannot_match(name)) return std::nullopt;
            return score(name, db_.dir_path(i), style_.is_app(name));
        });
    }

    Candidate candidate(uint64_t score, uint64_t index, uint64_t frn, bool is_dir) const {
        const bool is_app = (score & search_detail::kAppByName) != 0;
        return Candidate{score, volume_index_, index, frn, static_cast<unsigned char>(style_.drive), is_dir, is_app};
    }

    const FlatAccess& db_;
    std::span<const TokenFinder> finders_;
    VolumeStyle style_;
    uint64_t volume_index_;
    Sinks& sinks_;
    std::vector<bool> in_some_path_;
    std::vector<DirRecord> records_;
    bool few_matching_dirs_ = false;
    FrnMap matching_dirs_;
};

// Every entry through the read interface, scored by score_entry alone: the reference the optimised scan
// agrees with, and the scan for databases without contiguous storage.
void scan_per_entry(const SearchDatabase& db, std::span<const TokenFinder> finders, VolumeStyle style,
                    uint64_t volume_index, Sinks& sinks) {
    auto emit = [&](CandidateSink& sink, const CompactEntry& e, uint64_t i, std::string_view path, bool is_dir) {
        const std::string_view name = db.name_lower(e);
        const bool app = is_dir && style.is_app(name);
        if (auto s = search_detail::score_entry(name, path, finders, app, style.separator()))
            sink.add(Candidate{s->score, volume_index, i, e.frn, static_cast<unsigned char>(style.drive), is_dir,
                               s->is_app});
    };
    parallel_range(db.file_len(), [&](uint64_t begin, uint64_t end) {
        CandidateSink& sink = sinks.local();
        for (uint64_t i = begin; i < end; ++i) {
            const CompactEntry e = db.file_entry(i);
            if (!db.entry_is_deleted(e)) emit(sink, e, i, db.parent_dir_path_lower(e.parent_frn), false);
        }
    });
    parallel_range(db.dir_len(), [&](uint64_t begin, uint64_t end) {
        CandidateSink& sink = sinks.local();
        for (uint64_t i = begin; i < end; ++i) {
            const CompactEntry e = db.dir_entry(i);
            if (!db.entry_is_deleted(e)) emit(sink, e, i, db.dir_path_lower_at(static_cast<uint32_t>(i)), true);
        }
    });
}

// Builds result paths from the names as stored, caching each directory's path for the search.
class PathBuilder {
public:
    PathBuilder(const SearchDatabase& db, VolumeStyle style) : db_(db), style_(style) {}

    std::string path_of(const Candidate& c) {
        const CompactEntry e = c.is_dir ? db_.dir_entry(c.entry_index) : db_.file_entry(c.entry_index);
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

Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit, Strategy strategy) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<TokenFinder> finders;
    for (std::string& token : tokenize(query)) finders.emplace_back(std::move(token));
    if (finders.empty()) return SearchOutcome{};

    try {
        Sinks sinks([limit] { return CandidateSink(limit); });
        for (uint64_t v = 0; v < volumes.size(); ++v) {
            const SearchDatabase& db = *volumes[v].db;
            const VolumeStyle style{volumes[v].drive, volumes[v].style};
            const auto flat = strategy == Strategy::Optimised ? db.flat_view() : std::nullopt;
            if (flat) {
                const FlatAccess access{*flat, db};
                VolumeScan(access, finders, style, v, sinks).run();
            } else {
                scan_per_entry(db, finders, style, v, sinks);
            }
        }

        SearchOutcome out;
        std::vector<Candidate> candidates;
        for (CandidateSink& sink : sinks) {
            out.found += sink.found();
            sink.trim();
            candidates.insert(candidates.end(), sink.kept().begin(), sink.kept().end());
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, candidates.size()));
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(take), candidates.end(),
                          ranks_before);

        std::vector<std::optional<PathBuilder>> builders(volumes.size());
        out.results.reserve(take);
        for (size_t i = 0; i < take; ++i) {
            const Candidate& c = candidates[i];
            auto& builder = builders[c.volume_index];
            const SearchVolume& volume = volumes[c.volume_index];
            if (!builder) builder.emplace(*volume.db, VolumeStyle{volume.drive, volume.style});
            out.results.push_back(SearchResult{builder->path_of(c), c.is_dir, c.is_app});
        }
        out.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return out;
    } catch (const InvariantError& e) {
        return make_error(e.what());
    }
}

}  // namespace search_detail

Result<SearchOutcome> search_files_multi(std::string_view query, std::span<const SearchVolume> volumes,
                                         uint64_t limit) {
    return search_detail::search_files_multi(query, volumes, limit, search_detail::Strategy::Optimised);
}

}  // namespace norvex
