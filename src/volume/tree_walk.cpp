#include "volume/tree_walk.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <mutex>
#include <new>

#include "base/progress.hpp"
#include "db/db_builder.hpp"
#include "db/path_index.hpp"
#include "sys/files.hpp"
#include "sys/platform.hpp"

namespace norvex {

namespace {

constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

// Every entry path in a directory is base + name.
std::string join_base(const std::string& dir) {
    if (dir.empty() || dir.back() == sys::kHostSeparator) return dir;
    return dir + sys::kHostSeparator;
}

constexpr size_t kStorageBlock = size_t{4} << 20;

// ReadDir opens the entry `name` of the open directory `parent` and lists it into `dir`; ProcessListed
// takes up the root, whose listing the caller made; Annotate reads the annotation of the entry at `path` into
// one slot of `dir`. Directories are opened relative to their parents, so no path the walk meets is too long
// for the system; a parent stays open while jobs for its children wait.
struct WalkJob {
    enum class Kind : uint8_t { ReadDir, ProcessListed, Annotate };
    Kind kind = Kind::ReadDir;
    ListedDir* dir = nullptr;
    std::shared_ptr<const sys::Directory> parent;  // ReadDir: the directory holding it; ProcessListed: the root
    std::string_view name;                         // ReadDir
    std::string path;                              // Annotate
    uint32_t depth = 0;                            // of the directory read or processed; the root is 0
    uint32_t slot = 0;                             // Annotate: index into dir->annotations
    sys::DirListing* listing = nullptr;            // ProcessListed
};

using Feeder = oneapi::tbb::feeder<WalkJob>;

// What each thread of the walk keeps: the listing it reads into, reused for every directory, and the storage
// it copies the kept entries to.
struct WalkThread {
    sys::DirListing scratch;
    ListingStorage storage;
};

// One listing pass. Each job writes only what it was handed (one directory's entries and subtree slots, or
// one annotation slot) and its own thread's storage, so jobs need no locks; the parallel loop's end publishes
// the finished tree to the caller.
class Walk {
public:
    explicit Walk(const WalkPolicy& policy) : policy_(policy) {}

    void run(const WalkJob& job, Feeder& feeder) {
        WalkThread& thread = threads_.local();
        switch (job.kind) {
            case WalkJob::Kind::ReadDir: {
                // The kernel's own interfaces (/proc, /sys, ...) are not files to find; their directories
                // stay entries, unread like an excluded one.
                if (job.parent->is_pseudo_file_system_mount(job.name)) return;
                // An unreadable directory below the root simply has no entries.
                auto opened = job.parent->open_child(job.name);
                if (!opened) return;
                opened->list(thread.scratch);
                process(*job.dir, thread, thread.scratch,
                        std::make_shared<const sys::Directory>(std::move(*opened)), job.depth, feeder);
                return;
            }
            case WalkJob::Kind::ProcessListed:
                process(*job.dir, thread, *job.listing, job.parent, job.depth, feeder);
                return;
            case WalkJob::Kind::Annotate:
                if (auto text = policy_.annotation(job.path))
                    job.dir->annotations[job.slot].text = thread.storage.copy(*text);
                return;
        }
    }

    // Hands every thread's storage to tree; call once the loop has ended.
    void finish(ListedTree& tree) {
        for (WalkThread& thread : threads_) tree.storage.adopt(std::move(thread.storage));
        tree.entry_count = entries_.load(std::memory_order_relaxed);
        tree.dir_count = dirs_.load(std::memory_order_relaxed);
        tree.name_bytes = name_bytes_.load(std::memory_order_relaxed);
    }

private:
    void process(ListedDir& dir, WalkThread& thread, sys::DirListing& listing,
                 const std::shared_ptr<const sys::Directory>& opened, uint32_t depth, Feeder& feeder) {
        const std::string base = join_base(opened->path());
        policy_.keep_indexable(listing, base);
        keep(dir, thread.storage, listing);

        const bool children_read = depth + 1 < kMaxWalkDepth;
        size_t dirs = 0, read = 0, annotated = 0;
        for (const sys::DirListing::Item& item : dir.items) {
            if (item.kind != sys::EntryKind::directory) continue;
            ++dirs;
            const std::string_view name = dir.name(item);
            if (policy_.annotates(name)) ++annotated;
            if (children_read && policy_.reads(name)) ++read;
        }
        entries_.fetch_add(dir.items.size(), std::memory_order_relaxed);
        dirs_.fetch_add(dirs, std::memory_order_relaxed);
        if (read > 0) dir.subdirs = {thread.storage.allocate<ListedDir*>(dirs), dirs};
        if (annotated > 0) dir.annotations = {thread.storage.allocate<ListedAnnotation>(annotated), annotated};

        size_t ordinal = 0, slot = 0;
        for (uint32_t i = 0; i < dir.items.size(); ++i) {
            if (dir.items[i].kind != sys::EntryKind::directory) continue;
            const std::string_view name = dir.name(dir.items[i]);
            if (policy_.annotates(name)) new (&dir.annotations[slot++]) ListedAnnotation{i, std::nullopt};
            if (read == 0) continue;
            ListedDir*& subdir = dir.subdirs[ordinal++];
            subdir = nullptr;
            if (!children_read || !policy_.reads(name)) continue;
            subdir = new (thread.storage.allocate<ListedDir>(1)) ListedDir{};
            feeder.add(WalkJob{WalkJob::Kind::ReadDir, subdir, opened, name, {}, depth + 1, 0, nullptr});
        }
        // Only now that every slot is in place may other threads fill them.
        for (uint32_t s = 0; s < dir.annotations.size(); ++s) {
            const std::string_view name = dir.name(dir.items[dir.annotations[s].item]);
            feeder.add(WalkJob{WalkJob::Kind::Annotate, &dir, nullptr, {}, base + std::string(name), depth, s, nullptr});
        }
    }

    // Copies the kept entries of listing into storage, their names back to back.
    void keep(ListedDir& dir, ListingStorage& storage, const sys::DirListing& listing) {
        size_t bytes = 0;
        for (const sys::DirListing::Item& item : listing.items) bytes += item.name_len;
        char* names = storage.allocate<char>(bytes);
        auto* items = storage.allocate<sys::DirListing::Item>(listing.items.size());
        uint32_t at = 0;
        for (size_t i = 0; i < listing.items.size(); ++i) {
            const sys::DirListing::Item& item = listing.items[i];
            const std::string_view name = listing.name(item);
            std::copy(name.begin(), name.end(), names + at);
            items[i] = {at, item.name_len, item.kind};
            at += item.name_len;
        }
        dir.names = {names, bytes};
        dir.items = {items, listing.items.size()};
        name_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }

    const WalkPolicy& policy_;
    oneapi::tbb::enumerable_thread_specific<WalkThread> threads_;
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> dirs_{0};
    std::atomic<uint64_t> name_bytes_{0};
};

bool is_directory(const std::string& path) {
    auto status = sys::query_status(path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::directory;
}

}  // namespace

void* ListingStorage::allocate_bytes(size_t bytes, size_t align) {
    const size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
    if (bytes + pad > left_) {
        // A request larger than a quarter block gets a block of its own, so the current one is not wasted.
        if (bytes > kStorageBlock / 4) {
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
            return blocks_.back().get();
        }
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kStorageBlock));
        next_ = blocks_.back().get();
        left_ = kStorageBlock;
        return allocate_bytes(bytes, align);
    }
    std::byte* at = next_ + pad;
    next_ = at + bytes;
    left_ -= bytes + pad;
    return at;
}

std::string_view ListingStorage::copy(std::string_view bytes) {
    char* at = allocate<char>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), at);
    return {at, bytes.size()};
}

void ListingStorage::adopt(ListingStorage&& other) {
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
    other.next_ = nullptr;
    other.left_ = 0;
}

Result<ListedTree> list_tree(const std::string& root, const WalkPolicy& policy) {
    ListedTree tree;
    tree.root = root;
    auto opened = sys::Directory::open(root);
    if (!opened) return make_error("cannot read root dir: " + opened.error());
    sys::DirListing listing;
    opened->list(listing);
    Walk walk(policy);
    const std::array<WalkJob, 1> start{WalkJob{WalkJob::Kind::ProcessListed, &tree.top,
                                               std::make_shared<const sys::Directory>(std::move(*opened)), {}, {}, 0, 0,
                                               &listing}};
    oneapi::tbb::parallel_for_each(start.begin(), start.end(),
                                   [&](const WalkJob& job, Feeder& feeder) { walk.run(job, feeder); });
    walk.finish(tree);
    return tree;
}

namespace {

// Fills every directory's counts of what lies below it, children before parents.
void count_below(ListedDir& top) {
    std::vector<std::pair<ListedDir*, size_t>> stack{{&top, 0}};
    while (!stack.empty()) {
        ListedDir* dir = stack.back().first;
        const size_t next = stack.back().second++;
        if (next < dir->subdirs.size()) {
            if (ListedDir* sub = dir->subdirs[next]) stack.emplace_back(sub, 0);
            continue;
        }
        ListedCounts counts;
        for (const sys::DirListing::Item& item : dir->items) {
            ++(item.kind == sys::EntryKind::directory ? counts.dirs : counts.files);
            counts.name_bytes += item.name_len;
        }
        for (const ListedDir* sub : dir->subdirs) {
            if (!sub) continue;
            counts.files += sub->below.files;
            counts.dirs += sub->below.dirs;
            counts.name_bytes += sub->below.name_bytes;
        }
        dir->below = counts;
        stack.pop_back();
    }
}

// Where the next entry of a directory goes: its number and its slots in files, dirs and the name arena.
struct NumberCursor {
    uint64_t frn = 0;
    size_t file = 0;
    size_t dir = 0;
    size_t name = 0;
};

struct NumberJob {
    const ListedDir* dir = nullptr;
    uint64_t frn = 0;  // of the directory itself
    NumberCursor at;
};

// Writes one directory's entries at their pre-order places and hands on each subdirectory with the place its
// subtree begins. Jobs write disjoint slots of arrays sized beforehand, so they need no locks.
class Numbering {
public:
    explicit Numbering(NumberedTree& out) : out_(out) {}

    void run(const NumberJob& job, oneapi::tbb::feeder<NumberJob>& feeder) {
        MftDatabase& db = out_.db;
        const ListedDir& dir = *job.dir;
        NumberCursor at = job.at;
        size_t next_dir = 0, next_annotation = 0;
        for (uint32_t i = 0; i < dir.items.size(); ++i) {
            const sys::DirListing::Item& item = dir.items[i];
            const std::string_view name = dir.name(item);
            std::copy(name.begin(), name.end(), db.names.data() + at.name);
            CompactEntry entry;
            entry.frn = at.frn++;
            entry.parent_frn = job.frn;
            entry.name_offset = static_cast<uint32_t>(at.name);
            entry.name_len = item.name_len;
            at.name += name.size();
            if (item.kind != sys::EntryKind::directory) {
                db.files[at.file++] = entry;
                continue;
            }
            const size_t dir_index = at.dir++;
            db.dirs[dir_index] = entry;
            if (next_annotation < dir.annotations.size() && dir.annotations[next_annotation].item == i) {
                if (const auto& text = dir.annotations[next_annotation].text) add_annotation(dir_index, *text);
                ++next_annotation;
            }
            const ListedDir* sub = dir.subdirs.empty() ? nullptr : dir.subdirs[next_dir];
            ++next_dir;
            if (!sub) continue;
            feeder.add(NumberJob{sub, entry.frn, at});
            at.frn += sub->below.files + sub->below.dirs;
            at.file += sub->below.files;
            at.dir += sub->below.dirs;
            at.name += sub->below.name_bytes;
        }
    }

    // Annotations in directory order, once every job has ended.
    void finish() {
        std::sort(out_.annotations.begin(), out_.annotations.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }

private:
    void add_annotation(size_t dir_index, std::string_view text) {
        std::lock_guard lock(annotations_mutex_);
        out_.annotations.emplace_back(static_cast<uint32_t>(dir_index), std::string(text));
    }

    NumberedTree& out_;
    std::mutex annotations_mutex_;
};

}  // namespace

Result<NumberedTree> number_entries(ListedTree tree, std::string_view root_name) {
    count_below(tree.top);
    const ListedCounts& all = tree.top.below;
    if (root_name.size() + all.name_bytes > kArenaLimit) return make_error(std::string(kArenaTooLarge));

    NumberedTree out;
    MftDatabase& db = out.db;
    // Each array's pages are first written by its own thread.
    oneapi::tbb::parallel_invoke([&] { db.names.resize(root_name.size() + all.name_bytes); },
                                 [&] { db.files.resize(all.files); }, [&] { db.dirs.resize(all.dirs + 1); });

    std::copy(root_name.begin(), root_name.end(), db.names.begin());
    CompactEntry& root_entry = db.dirs[0];
    root_entry.frn = 1;
    root_entry.name_len = static_cast<uint16_t>(root_name.size());

    Numbering numbering(out);
    const std::array<NumberJob, 1> start{NumberJob{&tree.top, root_entry.frn, {2, 0, 1, root_name.size()}}};
    oneapi::tbb::parallel_for_each(start.begin(), start.end(),
                                   [&](const NumberJob& job, oneapi::tbb::feeder<NumberJob>& feeder) {
                                       numbering.run(job, feeder);
                                   });
    numbering.finish();
    tree = ListedTree{};
    // Built once the tree is gone, so that the two are never held at once.
    db.dir_by_frn.reserve(db.dirs.size());
    for (uint32_t d = 0; d < db.dirs.size(); ++d) db.dir_by_frn.insert_or_assign(db.dirs[d].frn, d);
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

    auto numbered = number_entries(std::move(tree).value(), build.root_name);
    if (!numbered) return std::move(numbered).take_error();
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
