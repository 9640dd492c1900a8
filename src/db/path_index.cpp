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

}  // namespace

size_t NameLowerer::prepare(std::string_view name) {
    name_ = name;
    ascii_ = unicode::is_ascii(name);
    if (ascii_) return name.size();
    other_.clear();
    unicode::append_lower_per_code_point(name, other_);
    return other_.size();
}

void NameLowerer::write(char* out) const {
    if (!ascii_) {
        std::copy(other_.begin(), other_.end(), out);
        return;
    }
    std::transform(name_.begin(), name_.end(), out, [](char c) { return unicode::ascii_lower(c); });
}

Result<LowerSpan> push_lower_name(std::string_view name, std::vector<char>& names_lower) {
    const size_t start = names_lower.size();
    NameLowerer lowerer;
    const size_t size = lowerer.prepare(name);
    if (!fits_arena(start + size)) return make_error(std::string(kArenaTooLarge));
    names_lower.resize(start + size);
    lowerer.write(names_lower.data() + start);
    return LowerSpan{static_cast<uint32_t>(start), saturate16(size)};
}

namespace {

// The arena of a first pass that only measures: the paths' total length, so that the real arena can be
// reserved at its exact size. Growing past a guessed reservation would hold the whole arena twice while it
// is copied.
class MeasuringArena {
public:
    size_t size() const { return size_; }
    void append_base(DirPathSpan base, char) { size_ += base.length + size_t{1}; }
    void append(std::string_view name) { size_ += name.size(); }

private:
    size_t size_ = 0;
};

class WritingArena {
public:
    explicit WritingArena(std::vector<char>& bytes) : bytes_(bytes) {}
    size_t size() const { return bytes_.size(); }
    void append_base(DirPathSpan base, char separator) {
        const size_t start = bytes_.size();
        bytes_.resize(start + base.length + 1);
        // The base lies before start, so copying within the (possibly moved) arena reads bytes already kept.
        std::copy_n(bytes_.data() + base.offset, base.length, bytes_.data() + start);
        bytes_.back() = separator;
    }
    void append(std::string_view name) { bytes_.insert(bytes_.end(), name.begin(), name.end()); }

private:
    std::vector<char>& bytes_;
};

// One pass of the path build over arena, filling index.
template <class Arena>
Result<void> build_paths(std::span<const CompactEntry> dirs, const FrnMap& dir_by_frn, std::string_view names_lower,
                         char separator, Arena& arena, std::vector<DirPathSpan>& index) {
    const size_t count = dirs.size();
    index.assign(count, DirPathSpan{});
    // A directory's span in index is final once done[d] is set. Both tables are a few bytes per directory, as
    // they are held beside the whole database being built.
    std::vector<uint8_t> done(count, 0);
    // visited_by[d] == i + 1 while d is on the chain walked up from directory i (indexes are 32 bits).
    std::vector<uint32_t> visited_by(count, 0);
    std::vector<uint32_t> chain;

    auto lower_name = [&](const CompactEntry& e) {
        return checked_slice(names_lower, e.lower_offset, e.lower_len, "lower-case name");
    };
    auto finish = [&](size_t d, size_t start) {
        const DirPathSpan span{static_cast<uint32_t>(start), saturate16(arena.size() - start), 0};
        done[d] = 1;
        index[d] = span;
        return span;
    };

    for (size_t i = 0; i < count; ++i) {
        if (done[i]) continue;
        chain.clear();
        std::optional<DirPathSpan> base;

        size_t current = i;
        while (true) {
            if (done[current]) {
                if (index[current].length > 0) base = index[current];
                break;
            }
            if (is_root_dir_name(lower_name(dirs[current]))) {
                if (!fits_arena(arena.size())) return make_error(std::string(kArenaTooLarge));
                finish(current, arena.size());
                break;
            }
            if (visited_by[current] == static_cast<uint32_t>(i + 1)) break;
            visited_by[current] = static_cast<uint32_t>(i + 1);
            chain.push_back(static_cast<uint32_t>(current));
            auto parent = dir_by_frn.find(dirs[current].parent_frn);
            if (!parent || *parent == current || *parent >= count) break;
            current = *parent;
        }

        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const uint32_t d = *it;
            if (done[d]) {
                base = index[d].length > 0 ? std::optional(index[d]) : std::nullopt;
                continue;
            }
            const size_t start = arena.size();
            const std::string_view name = lower_name(dirs[d]);
            const size_t grow = name.size() + (base ? base->length + size_t{1} : 0);
            if (!fits_arena(start + grow)) return make_error(std::string(kArenaTooLarge));
            if (base) arena.append_base(*base, separator);
            arena.append(name);
            const DirPathSpan span = finish(d, start);
            base = span.length > 0 ? std::optional(span) : std::nullopt;
        }
    }
    return {};
}

}  // namespace

Result<DirPathIndex> build_dir_path_index(std::span<const CompactEntry> dirs, const FrnMap& dir_by_frn,
                                          std::string_view names_lower, char separator) {
    DirPathIndex out;
    MeasuringArena measured;
    if (auto r = build_paths(dirs, dir_by_frn, names_lower, separator, measured, out.index); !r)
        return std::move(r).take_error();
    out.arena.reserve(measured.size());
    WritingArena arena(out.arena);
    if (auto r = build_paths(dirs, dir_by_frn, names_lower, separator, arena, out.index); !r)
        return std::move(r).take_error();
    return out;
}

}  // namespace norvex
