/*
 * Turns a directory tree into a database whose lower-case names also carry the display names of
 * application bundles. MacWalkPolicy answers the walk engine's questions about which directories
 * to read and which to annotate; the annotations come back keyed by directory index in
 * fill_mac_lower_names. That function gathers the bundles in one ordered pass, then shares the
 * finished list with MacLowerer objects, each of which keeps its own search position. The policy
 * and the lowerers hold references, so the lists they are given must outlive them.
 */
#include "platform/macos/walker.hpp"

#include <algorithm>
#include <array>
#include <memory>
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

// The largest value a 16-bit length can hold.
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
    // Held by reference: the caller's list must stay alive and unchanged for as long as the walk
    // uses this policy.
    const std::vector<std::string>& excludes_;
    const SystemTools& tools_;
};

// The display name lowered with the simple mapping, cut at a character boundary so that the whole
// lower-case name stays addressable by its 16-bit length.
std::string lowered_display_name(std::string_view display, size_t budget) {
    std::string lower = unicode::lower_simple(display);
    if (lower.size() <= budget) return lower;
    // Backs up over UTF-8 continuation bytes (10xxxxxx) so no character is split. With "abcé" (5
    // bytes) and a budget of 4, byte 4 is a continuation byte, so the cut moves to 3 and "abc"
    // remains. Reading lower[cut] is in range because the early return has ruled out size <=
    // budget.
    size_t cut = budget;
    while (cut > 0 && (static_cast<unsigned char>(lower[cut]) & 0xC0) == 0x80) --cut;
    lower.resize(cut);
    return lower;
}

// Gives "/" an empty name and leaves other roots as they are. The result is a view into root, so
// root must outlive it.
std::string_view root_name_of(const std::string& root) { return root == "/" ? std::string_view{} : root; }

// Files: ASCII letters lowered, every other byte kept. Directories: the same, after the 0x01 mark of an
// application bundle and followed by a blank and the display name when there is one.
class MacLowerer final : public EntryLowerer {
public:
    // The bundle directories in increasing index order, each with its lowered display name if it has one.
    using Bundles = std::vector<std::pair<uint32_t, std::optional<std::string>>>;

    MacLowerer(std::string_view names, size_t file_count, const Bundles& bundles)
        : names_(names), file_count_(file_count), bundles_(bundles) {}

    // Selects the entry that the next write puts out and returns the exact number of bytes write
    // will produce, so the two must change together. "Foo.app" with the display name "foo" takes 1
    // + 7 + 1 + 3 = 12 bytes. Indexes below file_count_ are files; directories follow, so
    // subtracting file_count_ gives the directory index used in bundles_.
    size_t prepare(const CompactEntry& entry, size_t index) override {
        name_ = names_.substr(entry.name_offset, entry.name_len);
        bundle_ = index < file_count_ ? nullptr : bundle_of(static_cast<uint32_t>(index - file_count_));
        if (!bundle_) return name_.size();
        return 1 + name_.size() + (bundle_->second ? 1 + bundle_->second->size() : 0);
    }

    void write(char* out) const override {
        if (bundle_) *out++ = kAppMark;
        out = std::transform(name_.begin(), name_.end(), out, [](char c) { return unicode::ascii_lower(c); });
        if (!bundle_ || !bundle_->second) return;
        *out++ = ' ';
        std::copy(bundle_->second->begin(), bundle_->second->end(), out);
    }

private:
    // Directories come in increasing order, so the search resumes where the last one ended.
    const Bundles::value_type* bundle_of(uint32_t dir) {
        // Only the first lookup is a binary search, which lets a lowerer start in the middle of
        // the directories; later ones step forward. The position never moves back, so a smaller
        // index asked for afterwards would miss its bundle.
        if (!next_) {
            next_ = static_cast<size_t>(
                std::lower_bound(bundles_.begin(), bundles_.end(), dir, [](const auto& b, uint32_t d) { return b.first < d; }) -
                bundles_.begin());
        }
        while (*next_ < bundles_.size() && bundles_[*next_].first < dir) ++*next_;
        return *next_ < bundles_.size() && bundles_[*next_].first == dir ? &bundles_[*next_] : nullptr;
    }

    std::string_view names_;
    size_t file_count_;
    const Bundles& bundles_;
    std::optional<size_t> next_;
    std::string_view name_;
    const Bundles::value_type* bundle_ = nullptr;
};

// The bundles and their display names are worked out first, in directory order; the names are then laid out
// in parallel.
Result<void> fill_mac_lower_names(NumberedTree& numbered) {
    MftDatabase& db = numbered.db;
    auto name_of = [&](const CompactEntry& e) { return std::string_view(db.names.data() + e.name_offset, e.name_len); };
    MacLowerer::Bundles bundles;
    size_t next_display = 0;
    for (uint32_t d = 0; d < db.dirs.size(); ++d) {
        const std::string_view name = name_of(db.dirs[d]);
        const std::string* display = nullptr;
        // Merges two ordered lists in one pass, which needs the annotations sorted by directory
        // index. One that is out of order would never match, and would block those behind it.
        if (next_display < numbered.annotations.size() && numbered.annotations[next_display].first == d)
            display = &numbered.annotations[next_display++].second;
        // An .app directory without an annotation still becomes a bundle: it gets the mark but
        // neither blank nor display name.
        if (!display && !has_app_suffix(name)) continue;
        std::optional<std::string> lowered;
        // Mark, name and blank come first; the display name gets what the 16-bit length has left.
        const size_t used = 2 + name.size();
        // A 10-byte name uses 12 bytes and leaves 65523 for the display name. The comparison keeps
        // the unsigned subtraction from wrapping when the name alone fills the limit; the budget
        // is then 0.
        if (display) lowered = lowered_display_name(*display, used < kMaxLowerLen ? kMaxLowerLen - used : 0);
        bundles.emplace_back(d, std::move(lowered));
    }
    const std::string_view names(db.names.data(), db.names.size());
    // Each lowerer comes from this factory with its own search position, while the bundle list is
    // shared and must not change during the layout.
    return lay_out_lower_names(db, [&] { return std::make_unique<MacLowerer>(names, db.files.size(), bundles); });
}

}  // namespace

// Sorts the prefixes by how they relate to base. For base "/", "/.fseventsd" leaves ".fseventsd"
// to compare with names; for a base below "/.fseventsd", all_ is set and names no longer matter.
// Prefixes unrelated to base are dropped. The stored views point into string literals, so they
// stay valid after base is gone.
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
    // A path that is not valid UTF-8 is reported as not ignored, whatever it begins with.
    if (!unicode::is_valid_utf8(path)) return false;
    for (std::string_view prefix : kIgnoredPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

bool is_bundle_dir(std::string_view name) {
    // The shortest suffixes have four characters, so shorter names cannot match. The comparison is
    // case-sensitive, and a name that is just ".app" counts as a bundle.
    if (name.size() < 4) return false;
    for (std::string_view suffix : kBundleSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

Result<ListedTree> list_tree(const std::string& root, const std::vector<std::string>& excludes,
                             const SystemTools& tools) {
    // Calls the engine's two-argument overload; the temporary policy lives until that call
    // returns. The excludes are not checked here, unlike in walk_and_build_db.
    return list_tree(root, MacWalkPolicy(excludes, tools));
}

Result<MftDatabase> build_database(ListedTree tree) {
    // Taken out before tree is moved away, because root_name_of returns a view into this string.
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
    // The policy refers to the local excludes, so both must stay in place until walk_and_build
    // returns.
    const MacWalkPolicy policy(excludes, tools);
    return walk_and_build(root, root, {policy, root_name_of(root), fill_mac_lower_names, '/', "macOS"});
}

}  // namespace norvex
