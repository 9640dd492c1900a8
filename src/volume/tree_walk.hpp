// The listing engine of the directory walkers (the macOS walker, the Windows walk fallback): a tree listed in
// parallel on the shared pool, one task per directory, each task writing only the slots of the directory it
// was handed, then numbered 1, 2, ... in pre-order, again one task per directory, from counters that belong to
// the walk alone, so that each walk has its own numbers and concurrent walks cannot disturb one another. What is skipped, what is read and which entries
// carry an annotation (a slow per-entry lookup run as a task of its own) is the walker's WalkPolicy; a
// directory below the root where a kernel pseudo-file system is mounted (sys::Directory's
// is_pseudo_file_system_mount) is an entry but is never read, whatever the policy.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "db/db.hpp"
#include "sys/dir_listing.hpp"

namespace norvex {

// Directories below the root are read down to this depth; the root's own entries are at depth 1.
inline constexpr uint32_t kMaxWalkDepth = 256;

// Where a listed tree keeps its directories: large blocks, each filled by one thread at a time, so that a
// tree of a million entries costs a few dozen allocations and is given back whole when it is dropped. Not for
// concurrent use: each thread of a walk fills one of its own, and the tree adopts them all at the end.
class ListingStorage {
public:
    // Room for count objects of T, uninitialised; T must be trivially destructible, as nothing is destroyed.
    template <class T>
    T* allocate(size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        return static_cast<T*>(allocate_bytes(count * sizeof(T), alignof(T)));
    }
    std::string_view copy(std::string_view bytes);
    // Takes over the blocks of other, which is left empty.
    void adopt(ListingStorage&& other);

private:
    void* allocate_bytes(size_t bytes, size_t align);

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
};

// An annotated directory among a directory's items: its item index, and its annotation where one was found
// (the text lies in the tree's storage).
struct ListedAnnotation {
    uint32_t item = 0;
    std::optional<std::string_view> text;
};

// Entries of a listed subtree: files, directories and the bytes of their names.
struct ListedCounts {
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t name_bytes = 0;
};

// One directory that was read: its kept entries in listing order. Everything it points to lies in its tree's
// storage.
struct ListedDir {
    std::string_view names;
    std::span<const sys::DirListing::Item> items;
    // By ordinal among the directory items (the k-th directory of items): its contents where it was read,
    // null otherwise. Empty when no directory of items was read.
    std::span<ListedDir*> subdirs;
    // Annotated directories among the entries, in item order.
    std::span<ListedAnnotation> annotations;
    // Its entries and those of every directory read below it; worked out when the tree is numbered.
    ListedCounts below;

    std::string_view name(const sys::DirListing::Item& item) const {
        return names.substr(item.name_offset, item.name_len);
    }
};

// A tree as listed, before it is numbered and built into a database.
struct ListedTree {
    std::string root;  // host path
    ListedDir top;
    ListingStorage storage;
    uint64_t entry_count = 0;
    uint64_t dir_count = 0;   // of entry_count, the directories
    uint64_t name_bytes = 0;  // the names of all entries together
};

// What a walker skips and reads. Called from the pool's threads at once: implementations must be thread-safe.
class WalkPolicy {
public:
    virtual ~WalkPolicy() = default;
    // Drops from a directory's listing what is not indexed; every entry's path is base + its name.
    virtual void keep_indexable(sys::DirListing& listing, std::string_view base) const = 0;
    // Whether a kept directory of this name is read.
    virtual bool reads(std::string_view name) const = 0;
    // Whether a kept directory of this name is annotated, and its annotation.
    virtual bool annotates(std::string_view name) const { return false; }
    virtual std::optional<std::string> annotation(const std::string& path) const { return std::nullopt; }
};

// Keeps the entries that are not symbolic links, whose names are valid UTF-8 (what every walker skips) and
// that skip(name) does not drop, in one pass.
template <class Skip>
void keep_items(sys::DirListing& listing, Skip&& skip) {
    auto& items = listing.items;
    size_t kept = 0;
    for (const sys::DirListing::Item& item : items) {
        const std::string_view name = listing.name(item);
        if (item.kind == sys::EntryKind::symlink || skip(name) || !unicode::is_valid_utf8(name)) continue;
        items[kept++] = item;
    }
    items.resize(kept);
}


// Lists the tree under the host directory root. Fails only when root itself cannot be listed ("cannot read
// root dir: ..."); everything below fails softly.
Result<ListedTree> list_tree(const std::string& root, const WalkPolicy& policy);

// A database of the listed entries without lower-case names and paths yet, and its annotations.
struct NumberedTree {
    MftDatabase db;
    // By directory index, in dirs order.
    std::vector<std::pair<uint32_t, std::string>> annotations;
};

// Numbers the root 1 (parent 0, named root_name, first of dirs) and every entry after it in pre-order: each
// entry's parent is the directory it was listed in, each directory is followed directly by its subtree. Once
// every subtree is counted, directories are numbered in parallel, each from where its subtree begins. The
// tree is dropped as soon as its entries are copied, before the directory map is built.
Result<NumberedTree> number_entries(ListedTree tree, std::string_view root_name);

// How a walker builds its database from the listed tree.
struct WalkBuild {
    const WalkPolicy& policy;
    std::string_view root_name;
    // Fills names_lower and every entry's lower fields with the walker's own lower-case rule.
    Result<void> (*fill_lower)(NumberedTree&);
    char separator;
    const char* platform;  // names the walk in its last progress line
};

// The whole walk with its progress lines on standard output: the root check (links followed), listing,
// numbering, lower-case names, directory paths. root is the text the messages name; host_root its host path,
// nothing when it has none. Fails only at the root: "root path is not a directory: <root>", or "cannot read
// root dir: <error>".
Result<MftDatabase> walk_and_build(const std::string& root, const std::optional<std::string>& host_root,
                                   const WalkBuild& build);

}  // namespace norvex
