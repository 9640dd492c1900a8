#include "platform/macos/walker.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "db/db_builder.hpp"
#include "platform/macos/app_display_name.hpp"
#include "sys/files.hpp"

namespace norvex {

namespace {

constexpr std::array<std::string_view, 7> kIgnoredPrefixes = {
    "/System/Volumes/Data", "/System/Volumes/VM", "/System/Volumes/Preboot", "/System/Volumes/Recovery",
    "/private/var/vm",      "/.Spotlight-V100",   "/.fseventsd",
};

constexpr std::array<std::string_view, 10> kBundleSuffixes = {
    ".app", ".framework", ".bundle", ".plugin", ".kext", ".xpc", ".appex", ".metal", ".metalfe", ".gpuarchiver",
};

constexpr size_t kMaxLowerLen = 65535;

bool has_app_suffix(std::string_view name) { return name.ends_with(".app"); }

class MacWalkPolicy final : public WalkPolicy {
public:
    MacWalkPolicy(const std::vector<std::string>& excludes, const SystemTools& tools)
        : excludes_(excludes), tools_(tools) {}

    void keep_indexable(sys::DirListing& listing, std::string_view base) const override {
        const IgnoreScope scope(base);
        keep_items(listing, [&](std::string_view name) { return scope.ignores(name); });
    }

    bool reads(std::string_view name) const override {
        if (is_bundle_dir(name)) return false;
        for (const std::string& excluded : excludes_)
            if (name == excluded) return false;
        return true;
    }

    bool annotates(std::string_view name) const override { return name.size() > 3 && has_app_suffix(name); }

    std::optional<std::string> annotation(const std::string& path) const override {
        return read_app_display_name(path, tools_);
    }

private:
    const std::vector<std::string>& excludes_;
    const SystemTools& tools_;
};

void append_ascii_lower(std::string_view name, std::vector<char>& out) {
    const size_t start = out.size();
    out.resize(start + name.size());
    std::transform(name.begin(), name.end(), out.begin() + static_cast<ptrdiff_t>(start),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; });
}

// The display name lowered with the simple mapping, cut at a character boundary so that the whole
// lower-case name stays addressable by its 16-bit length.
std::string lowered_display_name(std::string_view display, size_t budget) {
    std::string lower = unicode::lower_simple(display);
    if (lower.size() <= budget) return lower;
    size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(lower[cut]) & 0xC0) == 0x80) --cut;
    lower.resize(cut);
    return lower;
}

std::string_view root_name_of(const std::string& root) { return root == "/" ? std::string_view{} : root; }

// What a directory's lower-case name holds besides its lowered name: the bundle mark, and a blank with the
// lowered display name.
struct DirLowerExtras {
    bool mark = false;
    std::optional<std::string> display;
    size_t size() const { return (mark ? 1 : 0) + (display ? 1 + display->size() : 0); }
};

// Files: ASCII letters lowered, every other byte kept. Directories: the same, after the 0x01 mark of an
// application bundle and followed by a blank and the display name when there is one. The extras are worked
// out first so that the arena is reserved at its exact size: growing past the reservation would hold the
// whole arena twice while it is copied.
Result<void> fill_mac_lower_names(NumberedTree& numbered) {
    MftDatabase& db = numbered.db;
    auto name_of = [&](const CompactEntry& e) { return std::string_view(db.names.data() + e.name_offset, e.name_len); };
    std::vector<std::pair<uint32_t, DirLowerExtras>> extras;
    size_t extra_bytes = 0;
    size_t next_display = 0;
    for (uint32_t d = 0; d < db.dirs.size(); ++d) {
        const std::string_view name = name_of(db.dirs[d]);
        const std::string* display = nullptr;
        if (next_display < numbered.annotations.size() && numbered.annotations[next_display].first == d)
            display = &numbered.annotations[next_display++].second;
        if (!display && !has_app_suffix(name)) continue;
        DirLowerExtras extra{true, std::nullopt};
        if (display) {
            const size_t used = 2 + name.size();
            extra.display = lowered_display_name(*display, used < kMaxLowerLen ? kMaxLowerLen - used : 0);
        }
        extra_bytes += extra.size();
        extras.emplace_back(d, std::move(extra));
    }

    db.names_lower.reserve(db.names.size() + extra_bytes);
    for (CompactEntry& file : db.files) {
        file.lower_offset = static_cast<uint32_t>(db.names_lower.size());
        append_ascii_lower(name_of(file), db.names_lower);
        file.lower_len = file.name_len;
    }
    size_t next_extra = 0;
    for (uint32_t d = 0; d < db.dirs.size(); ++d) {
        CompactEntry& dir = db.dirs[d];
        const size_t start = db.names_lower.size();
        const DirLowerExtras* extra =
            next_extra < extras.size() && extras[next_extra].first == d ? &extras[next_extra++].second : nullptr;
        if (extra) db.names_lower.push_back(kAppMark);
        append_ascii_lower(name_of(dir), db.names_lower);
        if (extra && extra->display) {
            db.names_lower.push_back(' ');
            db.names_lower.insert(db.names_lower.end(), extra->display->begin(), extra->display->end());
        }
        dir.lower_offset = static_cast<uint32_t>(start);
        dir.lower_len = static_cast<uint16_t>(db.names_lower.size() - start);
    }
    return {};
}

}  // namespace

IgnoreScope::IgnoreScope(std::string_view base) {
    for (std::string_view prefix : kIgnoredPrefixes) {
        if (base.starts_with(prefix)) all_ = true;
        else if (prefix.starts_with(base)) name_prefixes_.push_back(prefix.substr(base.size()));
    }
}

bool IgnoreScope::ignores(std::string_view name) const {
    if (all_) return true;
    for (std::string_view prefix : name_prefixes_)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool should_ignore(std::string_view path) {
    if (!unicode::is_valid_utf8(path)) return false;
    for (std::string_view prefix : kIgnoredPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

bool is_bundle_dir(std::string_view name) {
    if (name.size() < 4) return false;
    for (std::string_view suffix : kBundleSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

Result<ListedTree> list_tree(const std::string& root, const std::vector<std::string>& excludes,
                             const SystemTools& tools) {
    return list_tree(root, MacWalkPolicy(excludes, tools));
}

Result<MftDatabase> build_database(ListedTree tree) {
    const std::string root = std::move(tree.root);
    auto numbered = number_entries(std::move(tree), root_name_of(root));
    if (!numbered) return std::move(numbered).take_error();
    if (auto lower = fill_mac_lower_names(*numbered); !lower) return std::move(lower).take_error();
    if (auto paths = fill_dir_paths(numbered->db, '/'); !paths) return std::move(paths).take_error();
    numbered->db.record_counts();
    return std::move(numbered->db);
}

Result<void> check_exclude_dirs(const std::vector<std::string>& excludes) {
    for (const std::string& excluded : excludes)
        if (auto checked = sys::check_no_nul(excluded); !checked) return make_error("invalid exclude dir: " + checked.error());
    return {};
}

Result<MftDatabase> walk_and_build_db(const std::string& root, std::vector<std::string> excludes,
                                      const SystemTools& tools) {
    if (auto checked = check_exclude_dirs(excludes); !checked) return std::move(checked).take_error();
    const MacWalkPolicy policy(excludes, tools);
    return walk_and_build(root, root, {policy, root_name_of(root), fill_mac_lower_names, '/', "macOS"});
}

}  // namespace norvex
