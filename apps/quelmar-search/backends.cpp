/*
 * Supplies the two real disk readers: one wraps the volume enumeration's database for shared
 * read-only use, the other walks a directory tree and reports each item to a callback. The walk is
 * depth-first over an explicit stack of open directories, so deep trees do not use up the call
 * stack.
 */
#include "quelmar-search/backends.hpp"

#include <string>
#include <utility>
#include <vector>

#include "sys/dir_listing.hpp"
#include "sys/drive_path.hpp"
#include "volume/mft.hpp"

namespace norvex::quelmar {
namespace {

Result<std::shared_ptr<const MftDatabase>> scan_with_mft(char drive) {
    auto db = enumerate_mft(drive);
    if (!db) return std::move(db).take_error();
    return std::shared_ptr<const MftDatabase>(std::make_shared<MftDatabase>(std::move(db).value()));
}

// A directory being walked: its handle (children are opened relative to it, so no path grows past the
// system's limit), its listing and the next entry to visit.
struct Frame {
    sys::Directory dir;
    sys::DirListing listing;
    size_t next = 0;

    explicit Frame(sys::Directory opened) : dir(std::move(opened)) { dir.list(listing); }
};

}  // namespace

Backends system_backends() { return Backends{scan_with_mft, walk_tree}; }

void walk_tree(std::string_view root, const std::function<bool(bool readable)>& visit) {
    const auto host = sys::host_path(root);
    auto top = host ? sys::Directory::open(*host) : Result<sys::Directory>(make_error("no such drive"));
    if (!top) {
        visit(false);
        return;
    }
    if (!visit(true)) return;
    std::vector<Frame> stack;
    stack.emplace_back(std::move(*top));
    while (!stack.empty()) {
        // This reference is good only until the emplace_back below, which may move the frames; it
        // must not be used after that.
        Frame& frame = stack.back();
        if (frame.next == frame.listing.items.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the descent, so the parent resumes at the following entry once
        // the child's frame is popped.
        const sys::DirListing::Item item = frame.listing.items[frame.next++];
        if (!visit(true)) return;
        if (item.kind != sys::EntryKind::directory) continue;
        auto child = frame.dir.open_child(frame.listing.name(item));
        if (!child) {
            // A directory that cannot be opened is reported twice: true as an entry above, then
            // false here.
            if (!visit(false)) return;
            continue;
        }
        stack.emplace_back(std::move(*child));
    }
}

}  // namespace norvex::quelmar
