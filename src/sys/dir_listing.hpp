// Directory listing with entry kinds, for the walkers: the names and kinds of one directory's entries,
// and open directories from which a walker opens each child relative to its parent, so that no tree is
// cut where its paths grow past the system's path limit. Symbolic links on the way to a directory opened
// by path are followed; the entries themselves are reported as they are (a symbolic link is a symbolic
// link, never what it points to), and a child opened by name is never a link. Every open asks the fault
// hook (sys/fault.hpp) with FileOp::list_directory and the directory's path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace norvex::sys {

enum class EntryKind : uint8_t { directory, symlink, other };

// The entries of one directory in listing order, without "." and "..". Names lie back to back in one
// buffer so that a listing costs a few allocations, not one per name.
struct DirListing {
    struct Item {
        uint32_t name_offset = 0;
        uint16_t name_len = 0;
        EntryKind kind = EntryKind::other;
    };

    std::string names;
    std::vector<Item> items;

    std::string_view name(const Item& item) const { return std::string_view(names).substr(item.name_offset, item.name_len); }
};

// An open directory and the path it was reached by. Listing reads it and is not for concurrent use;
// opening children is, once the listing is done. Move-only; closes on destruction.
class Directory {
public:
    // Fails with the OS error text when path cannot be opened as a directory.
    static Result<Directory> open(const std::string& path);

    // The directory entry `name` of this directory, opened relative to it; a symbolic link there is
    // refused with the system's error rather than followed.
    Result<Directory> open_child(std::string_view name) const;

    // Whether the directory entry `name` here is where a kernel pseudo-file system is mounted: on Linux
    // proc, sysfs, devtmpfs, devpts, cgroup, cgroup2, debugfs, tracefs, securityfs, pstore, bpf, configfs,
    // fusectl, mqueue, binfmt_misc, efivarfs, hugetlbfs or autofs, whose entries the kernel makes up; never on
    // macOS and Windows. Asked without opening the entry, so that an automount point is not triggered; the
    // file system's type is asked for only where the entry is the root of a mount (one query of the entry
    // otherwise). False when the entry cannot be read. Thread-safe once the listing is done, as open_child.
    bool is_pseudo_file_system_mount(std::string_view name) const;

    // The entries into out (cleared first), as list_entries describes.
    void list(DirListing& out);

    const std::string& path() const { return path_; }

    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    ~Directory();

private:
    Directory(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void close();
    // The type name of the file system mounted at the entry `name`, when it is the root of a mount and the
    // system names types by number (Linux); nothing otherwise.
    std::optional<std::string> mounted_file_system_type(std::string_view name) const;

    intptr_t handle_ = 0;
    std::string path_;
};

// For tests: answers, for the path of a directory entry, the type name of a file system mounted there
// ("proc", "ext4", ...) in place of the system's answer; nothing leaves the question to the system.
using FileSystemTypeHook = std::function<std::optional<std::string>(std::string_view path)>;

// Installs the hook for the lifetime of the object. Install it only while no walk runs.
class ScopedFileSystemTypeHook {
public:
    explicit ScopedFileSystemTypeHook(FileSystemTypeHook hook);
    ~ScopedFileSystemTypeHook();
    ScopedFileSystemTypeHook(const ScopedFileSystemTypeHook&) = delete;
    ScopedFileSystemTypeHook& operator=(const ScopedFileSystemTypeHook&) = delete;

private:
    FileSystemTypeHook hook_;
};

// Lists path into out (cleared first). The kind comes from the directory entry itself and, only where the
// file system does not report it, from a status query that does not follow links; an entry whose kind
// cannot be read is left out. A read error part-way ends the listing with what was read so far. Fails
// only when the directory cannot be opened, with the OS error text.
Result<void> list_entries(const std::string& path, DirListing& out);

}  // namespace norvex::sys
