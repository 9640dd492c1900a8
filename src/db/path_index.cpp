#include "db/path_index.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/unicode.hpp"

namespace norvex {

namespace {

constexpr uint64_t kArenaLimit = uint64_t{1} << 32;
constexpr uint16_t kMaxLen = std::numeric_limits<uint16_t>::max();

uint16_t saturate16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, kMaxLen)); }

bool fits_arena(size_t end) { return end <= kArenaLimit; }

bool is_root_name(std::string_view lower) { return lower.empty() || lower == "."; }

}  // namespace

Result<LowerSpan> push_lower_name(std::string_view name, std::vector<char>& names_lower) {
    const size_t start = names_lower.size();
    if (unicode::is_ascii(name)) {
        if (!fits_arena(start + name.size())) return make_error(std::string(kArenaTooLarge));
        names_lower.resize(start + name.size());
        std::transform(name.begin(), name.end(), names_lower.begin() + static_cast<ptrdiff_t>(start), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
        });
    } else {
        std::string lower;
        lower.reserve(name.size() + 4);
        unicode::append_lower_per_code_point(name, lower);
        if (!fits_arena(start + lower.size())) return make_error(std::string(kArenaTooLarge));
        names_lower.insert(names_lower.end(), lower.begin(), lower.end());
    }
    return LowerSpan{static_cast<uint32_t>(start), saturate16(names_lower.size() - start)};
}

Result<DirPathIndex> build_dir_path_index(std::span<const CompactEntry> dirs, const FrnMap& dir_by_frn,
                                          std::string_view names_lower, char separator) {
    const size_t count = dirs.size();
    DirPathIndex out;
    out.arena.reserve(count * 80);
    out.index.assign(count, DirPathSpan{});

    std::vector<std::optional<DirPathSpan>> done(count);
    // visited_by[d] == i + 1 while d is on the chain walked up from directory i.
    std::vector<size_t> visited_by(count, 0);
    std::vector<uint32_t> chain;

    auto lower_name = [&](const CompactEntry& e) {
        return checked_slice(names_lower, e.lower_offset, e.lower_len, "lower-case name");
    };
    auto finish = [&](size_t d, size_t start) {
        const DirPathSpan span{static_cast<uint32_t>(start), saturate16(out.arena.size() - start), 0};
        done[d] = span;
        out.index[d] = span;
        return span;
    };

    for (size_t i = 0; i < count; ++i) {
        if (done[i]) continue;
        chain.clear();
        std::optional<DirPathSpan> base;

        size_t current = i;
        while (true) {
            if (done[current]) {
                if (done[current]->length > 0) base = done[current];
                break;
            }
            if (is_root_name(lower_name(dirs[current]))) {
                if (!fits_arena(out.arena.size())) return make_error(std::string(kArenaTooLarge));
                finish(current, out.arena.size());
                break;
            }
            if (visited_by[current] == i + 1) break;
            visited_by[current] = i + 1;
            chain.push_back(static_cast<uint32_t>(current));
            auto parent = dir_by_frn.find(dirs[current].parent_frn);
            if (!parent || *parent == current || *parent >= count) break;
            current = *parent;
        }

        std::string base_bytes;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const uint32_t d = *it;
            if (done[d]) {
                base = done[d]->length > 0 ? done[d] : std::nullopt;
                continue;
            }
            const size_t start = out.arena.size();
            const std::string_view name = lower_name(dirs[d]);
            // Copy the base out first: appending may move the arena.
            base_bytes.clear();
            if (base) base_bytes.assign(out.arena.data() + base->offset, base->length);
            const size_t grow = name.size() + (base ? base_bytes.size() + 1 : 0);
            if (!fits_arena(start + grow)) return make_error(std::string(kArenaTooLarge));
            if (base) {
                out.arena.insert(out.arena.end(), base_bytes.begin(), base_bytes.end());
                out.arena.push_back(separator);
            }
            out.arena.insert(out.arena.end(), name.begin(), name.end());
            const DirPathSpan span = finish(d, start);
            base = span.length > 0 ? std::optional(span) : std::nullopt;
        }
    }
    return out;
}

}  // namespace norvex
