#include "volume/tree_walk.hpp"

#include <oneapi/tbb/parallel_for_each.h>

#include <array>
#include <atomic>
#include <cinttypes>

#include "base/progress.hpp"
#include "db/db_builder.hpp"
#include "db/path_index.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"

namespace norvex {

namespace {

constexpr uint64_t kArenaLimit = uint64_t{1} << 32;
constexpr size_t kNameBytesPerEntry = 20;

// Every entry path in a directory is base + name.
std::string join_base(const std::string& dir) {
    if (dir.empty() || dir.back() == sys::kHostSeparator) return dir;
    return dir + sys::kHostSeparator;
}

// ReadDir opens the entry `name` of the open directory `parent` and lists it into `dir`; ProcessListed
// takes up the listed root; Annotate reads the annotation of the entry at `path` into one slot of `dir`.
// Directories are opened relative to their parents, so no path the walk meets is too long for the system;
// a parent stays open while jobs for its children wait.
struct WalkJob {
    enum class Kind : uint8_t { ReadDir, ProcessListed, Annotate };
    Kind kind = Kind::ReadDir;
    ListedDir* dir = nullptr;
    std::shared_ptr<const sys::Directory> parent;  // ReadDir: the directory holding it; ProcessListed: the root
    std::string_view name;                         // ReadDir
    std::string path;                              // Annotate
    uint32_t depth = 0;                            // of the directory read or processed; the root is 0
    uint32_t slot = 0;                             // Annotate: index into dir->annotations
};

using Feeder = oneapi::tbb::feeder<WalkJob>;

// One listing pass. Each job writes only what it was handed (one directory's listing and subtree slots, or
// one annotation slot), so jobs need no locks; the parallel loop's end publishes the finished tree to the
// caller.
class Walk {
public:
    explicit Walk(const WalkPolicy& policy) : policy_(policy) {}

    void run(const WalkJob& job, Feeder& feeder) {
        switch (job.kind) {
            case WalkJob::Kind::ReadDir: {
                // An unreadable directory below the root simply has no entries.
                auto opened = job.parent->open_child(job.name);
                if (!opened) return;
                opened->list(job.dir->listing);
                process(*job.dir, std::make_shared<const sys::Directory>(std::move(*opened)), job.depth, feeder);
                return;
            }
            case WalkJob::Kind::ProcessListed:
                process(*job.dir, job.parent, job.depth, feeder);
                return;
            case WalkJob::Kind::Annotate:
                job.dir->annotations[job.slot].second = policy_.annotation(job.path);
                return;
        }
    }

    uint64_t entry_count() const { return entries_.load(std::memory_order_relaxed); }
    uint64_t dir_count() const { return dirs_.load(std::memory_order_relaxed); }

private:
    void process(ListedDir& dir, const std::shared_ptr<const sys::Directory>& opened, uint32_t depth, Feeder& feeder) {
        const std::string base = join_base(opened->path());
        policy_.keep_indexable(dir.listing, base);
        const auto& items = dir.listing.items;
        entries_.fetch_add(items.size(), std::memory_order_relaxed);
        const bool children_read = depth + 1 < kMaxWalkDepth;
        uint64_t dirs = 0;
        for (uint32_t i = 0; i < items.size(); ++i) {
            if (items[i].kind != sys::EntryKind::directory) continue;
            ++dirs;
            const std::string_view name = dir.listing.name(items[i]);
            if (policy_.annotates(name)) dir.annotations.emplace_back(i, std::nullopt);
            if (!children_read || !policy_.reads(name)) continue;
            if (dir.subdirs.empty()) dir.subdirs.resize(items.size());
            dir.subdirs[i] = std::make_unique<ListedDir>();
            feeder.add(WalkJob{WalkJob::Kind::ReadDir, dir.subdirs[i].get(), opened, name, {}, depth + 1, 0});
        }
        dirs_.fetch_add(dirs, std::memory_order_relaxed);
        // Only now that annotations no longer grows may other threads fill its slots.
        for (uint32_t slot = 0; slot < dir.annotations.size(); ++slot) {
            const std::string_view name = dir.listing.name(items[dir.annotations[slot].first]);
            feeder.add(WalkJob{WalkJob::Kind::Annotate, &dir, nullptr, {}, base + std::string(name), depth, slot});
        }
    }

    const WalkPolicy& policy_;
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> dirs_{0};
};

Result<uint32_t> append_to_arena(std::vector<char>& arena, std::string_view bytes) {
    if (arena.size() + bytes.size() > kArenaLimit) return make_error(std::string(kArenaTooLarge));
    const auto offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), bytes.begin(), bytes.end());
    return offset;
}

bool is_directory(const std::string& path) {
    auto status = sys::query_status(path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::directory;
}

}  // namespace

Result<ListedTree> list_tree(const std::string& root, const WalkPolicy& policy) {
    ListedTree tree;
    tree.root = root;
    auto opened = sys::Directory::open(root);
    if (!opened) return make_error("cannot read root dir: " + opened.error());
    opened->list(tree.top.listing);
    Walk walk(policy);
    const std::array<WalkJob, 1> start{
        WalkJob{WalkJob::Kind::ProcessListed, &tree.top, std::make_shared<const sys::Directory>(std::move(*opened)), {}, {}, 0, 0}};
    oneapi::tbb::parallel_for_each(start.begin(), start.end(),
                                   [&](const WalkJob& job, Feeder& feeder) { walk.run(job, feeder); });
    tree.entry_count = walk.entry_count();
    tree.dir_count = walk.dir_count();
    return tree;
}

Result<NumberedTree> number_entries(const ListedTree& tree, std::string_view root_name) {
    NumberedTree out;
    MftDatabase& db = out.db;
    db.names.reserve(kNameBytesPerEntry * tree.entry_count);
    db.files.reserve(tree.entry_count - tree.dir_count);
    db.dirs.reserve(tree.dir_count + 1);
    db.dir_by_frn.reserve(tree.dir_count + 1);
    uint64_t next_id = 1;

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
        size_t next_annotation = 0;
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
        if (frame.next_annotation < dir.annotations.size() && dir.annotations[frame.next_annotation].first == i) {
            const auto& annotation = dir.annotations[frame.next_annotation++].second;
            if (annotation) out.annotations.emplace_back(dir_index, *annotation);
        }
        db.dirs.push_back(entry);
        db.dir_by_frn.insert_or_assign(entry.frn, dir_index);
        const ListedDir* subdir = dir.subdirs.empty() ? nullptr : dir.subdirs[i].get();
        if (subdir) stack.push_back({subdir, entry.frn});
    }
    return out;
}

Result<MftDatabase> walk_and_build(const std::string& root, const std::optional<std::string>& host_root,
                                   const WalkBuild& build) {
    const auto t0 = ProgressClock::now();
    if (!host_root || !is_directory(*host_root)) return make_error("root path is not a directory: " + root);
    print_progress("开始遍历文件系统: %s ...", root.c_str());

    auto tree = list_tree(*host_root, build.policy);
    if (!tree) return std::move(tree).take_error();
    print_progress("文件系统遍历完成: %.2fs, %" PRIu64 " 条目", seconds_since(t0), tree->entry_count);
    print_progress("构建数据库...");
    const auto t1 = ProgressClock::now();

    auto numbered = number_entries(*tree, build.root_name);
    if (!numbered) return std::move(numbered).take_error();
    tree = ListedTree{};
    print_progress("预计算小写文件名...");
    if (auto lower = build.fill_lower(*numbered); !lower) return std::move(lower).take_error();
    print_progress("预构建目录小写路径...");
    MftDatabase& db = numbered->db;
    if (auto paths = fill_dir_paths(db, build.separator); !paths) return std::move(paths).take_error();
    print_progress("数据库构建完成: %.2fms, arena %.1fMB", seconds_since(t1) * 1000.0,
                   static_cast<double>(db.dir_path_arena.size()) / 1048576.0);

    db.record_counts();
    db.elapsed_secs_ = seconds_since(t0);
    print_progress("%s 索引完成: %.2fs, %" PRIu64 " 条 (%" PRIu64 " 文件, %" PRIu64 " 目录)", build.platform,
                   db.elapsed_secs_, db.total_count_, db.file_count_, db.dir_count_);
    return std::move(db);
}

}  // namespace norvex
