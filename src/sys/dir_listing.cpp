// The parts of the directory listing that every platform shares.
#include "sys/dir_listing.hpp"

namespace norvex::sys {

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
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
