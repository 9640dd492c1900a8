#include "platform/macos/walker.hpp"

#include <oneapi/tbb/parallel_for_each.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "base/unicode.hpp"
#include "db/path_index.hpp"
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

constexpr uint64_t kArenaLimit = uint64_t{1} << 32;
constexpr size_t kMaxLowerLen = 65535;
constexpr size_t kNameBytesPerEntry = 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Progress lines go out whole and at once, as the host reads them while the walk runs.
template <class... Args>
void print_line(const char* format, Args... args) {
    std::printf(format, args...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Every entry path in a directory is base + name.
std::string join_base(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + '/';
}

bool has_app_suffix(std::string_view name) { return name.ends_with(".app"); }

// Follows links; a path whose status cannot be read is not a directory.
bool is_directory(const std::string& path) {
    auto status = sys::query_status(path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::directory;
}

struct WalkJob {
    enum class Kind : uint8_t { ReadDir, ProcessListed, DisplayName };
    Kind kind = Kind::ReadDir;
    ListedDir* dir = nullptr;
    std::string path;
    uint32_t depth = 0;  // of the directory at path; the root is 0
    uint32_t slot = 0;   // DisplayName: index into dir->display_names
};

using Feeder = oneapi::tbb::feeder<WalkJob>;

// One listing pass. Each job writes only what it was handed (one directory's listing and subtree slots,
// or one display-name slot), so jobs need no locks; the parallel loop's end publishes the finished tree
// to the caller.
class Walk {
public:
    Walk(const std::vector<std::string>& excludes, const SystemTools& tools) : excludes_(excludes), tools_(tools) {}

    void run(const WalkJob& job, Feeder& feeder) {
        switch (job.kind) {
            case WalkJob::Kind::ReadDir:
                // An unreadable directory below the root simply has no entries.
                if (!sys::list_entries(job.path, job.dir->listing)) return;
                process(*job.dir, job.path, job.depth, feeder);
                return;
            case WalkJob::Kind::ProcessListed:
                process(*job.dir, job.path, job.depth, feeder);
                return;
            case WalkJob::Kind::DisplayName:
                job.dir->display_names[job.slot].second = read_app_display_name(job.path, tools_);
                return;
        }
    }

    uint64_t entry_count() const { return entries_.load(std::memory_order_relaxed); }
    uint64_t dir_count() const { return dirs_.load(std::memory_order_relaxed); }

private:
    bool is_excluded(std::string_view name) const {
        for (const std::string& excluded : excludes_)
            if (name == excluded) return true;
        return false;
    }

    void keep_indexable(ListedDir& dir, std::string_view base) const {
        const IgnoreScope scope(base);
        auto& items = dir.listing.items;
        size_t kept = 0;
        for (const sys::DirListing::Item& item : items) {
            const std::string_view name = dir.listing.name(item);
            if (item.kind == sys::EntryKind::symlink || scope.ignores(name) || !unicode::is_valid_utf8(name)) continue;
            items[kept++] = item;
        }
        items.resize(kept);
    }

    void process(ListedDir& dir, const std::string& path, uint32_t depth, Feeder& feeder) {
        const std::string base = join_base(path);
        keep_indexable(dir, base);
        const auto& items = dir.listing.items;
        entries_.fetch_add(items.size(), std::memory_order_relaxed);
        const bool children_read = depth + 1 < kMaxWalkDepth;
        uint64_t dirs = 0;
        for (uint32_t i = 0; i < items.size(); ++i) {
            if (items[i].kind != sys::EntryKind::directory) continue;
            ++dirs;
            const std::string_view name = dir.listing.name(items[i]);
            if (name.size() > 3 && has_app_suffix(name)) dir.display_names.emplace_back(i, std::nullopt);
            if (!children_read || is_bundle_dir(name) || is_excluded(name)) continue;
            if (dir.subdirs.empty()) dir.subdirs.resize(items.size());
            dir.subdirs[i] = std::make_unique<ListedDir>();
            feeder.add(WalkJob{WalkJob::Kind::ReadDir, dir.subdirs[i].get(), base + std::string(name), depth + 1, 0});
        }
        dirs_.fetch_add(dirs, std::memory_order_relaxed);
        // Only now that display_names no longer grows may other threads fill its slots.
        for (uint32_t slot = 0; slot < dir.display_names.size(); ++slot) {
            const std::string_view name = dir.listing.name(items[dir.display_names[slot].first]);
            feeder.add(WalkJob{WalkJob::Kind::DisplayName, &dir, base + std::string(name), depth, slot});
        }
    }

    const std::vector<std::string>& excludes_;
    const SystemTools& tools_;
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> dirs_{0};
};

Result<uint32_t> append_to_arena(std::vector<char>& arena, std::string_view bytes) {
    if (arena.size() + bytes.size() > kArenaLimit) return make_error(std::string(kArenaTooLarge));
    const auto offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), bytes.begin(), bytes.end());
    return offset;
}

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

// A database with entries and names but no lower-case forms yet, and the display names by dirs index.
struct NumberedEntries {
    MftDatabase db;
    std::vector<std::pair<uint32_t, std::string>> display_names;
};

// Pre-order over the listed tree: each entry is followed directly by its subtree, and takes the next
// number, so numbers are unique within this walk and grow in pre-order.
Result<NumberedEntries> number_entries(const ListedTree& tree) {
    NumberedEntries out;
    MftDatabase& db = out.db;
    db.names.reserve(kNameBytesPerEntry * tree.entry_count);
    db.files.reserve(tree.entry_count - tree.dir_count);
    db.dirs.reserve(tree.dir_count + 1);
    db.dir_by_frn.reserve(tree.dir_count + 1);
    uint64_t next_id = 1;

    const std::string_view root_name = tree.root == "/" ? std::string_view{} : std::string_view(tree.root);
    auto root_offset = append_to_arena(db.names, root_name);
    if (!root_offset) return std::move(root_offset).take_error();
    CompactEntry root_entry;
    root_entry.frn = next_id++;
    root_entry.name_len = static_cast<uint16_t>(root_name.size());
    db.dirs.push_back(root_entry);
    db.dir_by_frn.insert_or_assign(root_entry.frn, 0);

    struct Frame {
        const ListedDir* dir;
        uint64_t id;
        size_t next = 0;
        size_t next_display = 0;
    };
    std::vector<Frame> stack{{&tree.top, root_entry.frn}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ListedDir& dir = *frame.dir;
        if (frame.next == dir.listing.items.size()) {
            stack.pop_back();
            continue;
        }
        const uint32_t i = static_cast<uint32_t>(frame.next++);
        const sys::DirListing::Item& item = dir.listing.items[i];
        auto offset = append_to_arena(db.names, dir.listing.name(item));
        if (!offset) return std::move(offset).take_error();
        CompactEntry entry;
        entry.frn = next_id++;
        entry.parent_frn = frame.id;
        entry.name_offset = *offset;
        entry.name_len = item.name_len;
        if (item.kind != sys::EntryKind::directory) {
            db.files.push_back(entry);
            continue;
        }
        const auto dir_index = static_cast<uint32_t>(db.dirs.size());
        if (frame.next_display < dir.display_names.size() && dir.display_names[frame.next_display].first == i) {
            const auto& display = dir.display_names[frame.next_display++].second;
            if (display) out.display_names.emplace_back(dir_index, *display);
        }
        db.dirs.push_back(entry);
        db.dir_by_frn.insert_or_assign(entry.frn, dir_index);
        const ListedDir* subdir = dir.subdirs.empty() ? nullptr : dir.subdirs[i].get();
        if (subdir) stack.push_back({subdir, entry.frn});
    }
    return out;
}

// Files: ASCII letters lowered, every other byte kept. Directories: the same, after the 0x01 mark of an
// application bundle and followed by a blank and the display name when there is one.
void fill_lower_names(NumberedEntries& numbered) {
    MftDatabase& db = numbered.db;
    db.names_lower.reserve(db.names.size());
    auto name_of = [&](const CompactEntry& e) { return std::string_view(db.names.data() + e.name_offset, e.name_len); };
    for (CompactEntry& file : db.files) {
        file.lower_offset = static_cast<uint32_t>(db.names_lower.size());
        append_ascii_lower(name_of(file), db.names_lower);
        file.lower_len = file.name_len;
    }
    size_t next_display = 0;
    for (uint32_t d = 0; d < db.dirs.size(); ++d) {
        CompactEntry& dir = db.dirs[d];
        const std::string_view name = name_of(dir);
        const size_t start = db.names_lower.size();
        const std::string* display = nullptr;
        if (next_display < numbered.display_names.size() && numbered.display_names[next_display].first == d)
            display = &numbered.display_names[next_display++].second;
        if (display || has_app_suffix(name)) db.names_lower.push_back(kAppMark);
        append_ascii_lower(name, db.names_lower);
        if (display) {
            db.names_lower.push_back(' ');
            const size_t used = db.names_lower.size() - start;
            const std::string lower = lowered_display_name(*display, used < kMaxLowerLen ? kMaxLowerLen - used : 0);
            db.names_lower.insert(db.names_lower.end(), lower.begin(), lower.end());
        }
        dir.lower_offset = static_cast<uint32_t>(start);
        dir.lower_len = static_cast<uint16_t>(db.names_lower.size() - start);
    }
}

Result<void> fill_dir_paths(MftDatabase& db) {
    if (db.names_lower.size() > kArenaLimit) return make_error(std::string(kArenaTooLarge));
    auto paths = build_dir_path_index(db.dirs, db.dir_by_frn, std::string_view(db.names_lower.data(), db.names_lower.size()), '/');
    if (!paths) return std::move(paths).take_error();
    db.dir_path_arena = std::move(paths->arena);
    db.dir_path_index = std::move(paths->index);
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
    ListedTree tree;
    tree.root = root;
    if (auto listed = sys::list_entries(root, tree.top.listing); !listed)
        return make_error("cannot read root dir: " + listed.error());
    Walk walk(excludes, tools);
    const std::array<WalkJob, 1> start{WalkJob{WalkJob::Kind::ProcessListed, &tree.top, root, 0, 0}};
    oneapi::tbb::parallel_for_each(start.begin(), start.end(), [&](const WalkJob& job, Feeder& feeder) { walk.run(job, feeder); });
    tree.entry_count = walk.entry_count();
    tree.dir_count = walk.dir_count();
    return tree;
}

Result<MftDatabase> build_database(ListedTree tree) {
    auto numbered = number_entries(tree);
    if (!numbered) return std::move(numbered).take_error();
    fill_lower_names(*numbered);
    if (auto paths = fill_dir_paths(numbered->db); !paths) return std::move(paths).take_error();
    numbered->db.record_counts();
    return std::move(numbered->db);
}

Result<MftDatabase> walk_and_build_db(const std::string& root, std::vector<std::string> excludes,
                                      const SystemTools& tools) {
    const auto t0 = Clock::now();
    if (!is_directory(root)) return make_error("root path is not a directory: " + root);
    print_line("开始遍历文件系统: %s ...", root.c_str());

    auto tree = list_tree(root, excludes, tools);
    if (!tree) return std::move(tree).take_error();
    print_line("文件系统遍历完成: %.2fs, %" PRIu64 " 条目", seconds_since(t0), tree->entry_count);
    print_line("构建数据库...");
    const auto t1 = Clock::now();

    auto numbered = number_entries(*tree);
    if (!numbered) return std::move(numbered).take_error();
    tree = ListedTree{};
    print_line("预计算小写文件名...");
    fill_lower_names(*numbered);
    print_line("预构建目录小写路径...");
    MftDatabase& db = numbered->db;
    if (auto paths = fill_dir_paths(db); !paths) return std::move(paths).take_error();
    print_line("数据库构建完成: %.2fms, arena %.1fMB", seconds_since(t1) * 1000.0,
               static_cast<double>(db.dir_path_arena.size()) / 1048576.0);

    db.record_counts();
    db.elapsed_secs_ = seconds_since(t0);
    print_line("macOS 索引完成: %.2fs, %" PRIu64 " 条 (%" PRIu64 " 文件, %" PRIu64 " 目录)", db.elapsed_secs_,
               db.total_count_, db.file_count_, db.dir_count_);
    return std::move(db);
}

}  // namespace norvex
