// The parts of the directory listing that every platform shares.
#include "sys/dir_listing.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "sys/files.hpp"

namespace norvex::sys {

namespace {

// Kernel interfaces presented as files, not anyone's files; autofs is here as a walk would trigger its mounts.
constexpr std::array<std::string_view, 18> kPseudoFileSystems{
    "proc",   "sysfs",   "devtmpfs", "devpts",  "cgroup",      "cgroup2",  "debugfs",   "tracefs", "securityfs",
    "pstore", "bpf",     "configfs", "fusectl", "binfmt_misc", "efivarfs", "hugetlbfs", "mqueue",  "autofs",
};

// Points at the hook inside the live ScopedFileSystemTypeHook, or is null when the system alone
// answers. The release stores pair with the acquire load in is_pseudo_file_system_mount, so a
// thread that sees the pointer also sees the finished hook.
std::atomic<const FileSystemTypeHook*> g_type_hook{nullptr};

}  // namespace

ScopedFileSystemTypeHook::ScopedFileSystemTypeHook(FileSystemTypeHook hook) : hook_(std::move(hook)) {
    g_type_hook.store(&hook_, std::memory_order_release);
}

// Null is stored before hook_ itself is destroyed. An earlier hook is not put back, so scopes do
// not nest.
ScopedFileSystemTypeHook::~ScopedFileSystemTypeHook() { g_type_hook.store(nullptr, std::memory_order_release); }

bool Directory::is_pseudo_file_system_mount(std::string_view name) const {
    std::optional<std::string> type;
    if (const FileSystemTypeHook* hook = g_type_hook.load(std::memory_order_acquire))
        type = (*hook)(join_path(path_, name));
    if (!type) type = mounted_file_system_type(name);
    return type && std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), *type) != kPseudoFileSystems.end();
}

// The source is left with handle 0, which close() takes as nothing to close, so the stream keeps a
// single owner.
Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory::~Directory() { close(); }

Result<void> list_entries(const std::string& path, DirListing& out) {
    out.names.clear();
    out.items.clear();
    auto dir = Directory::open(path);
    if (!dir) return std::move(dir).take_error();
    dir->list(out);
    return {};
}

}  // namespace norvex::sys
