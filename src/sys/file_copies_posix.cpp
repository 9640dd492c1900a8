/*
 * Gives a file a second name, through link(2) or by copying its bytes in blocks and syncing the
 * result. copy_file_synced passes the path checks and the fault hook before it opens anything,
 * lets copy_bytes hand each block to write_fully, and succeeds only once fsync and close have.
 * Descriptor closes the files on the early returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "sys/fault.hpp"
#include "sys/file_copies.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

namespace {

constexpr size_t kCopyBlock = size_t{1} << 20;

Error last_os_error() { return make_error(os_error_text(errno)); }

// Closes a descriptor when the scope ends; the copy's own close is checked where it matters.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<void> write_fully(int fd, const char* data, size_t size) {
    // One write may take fewer bytes than asked: if 600 of 1000 go out, the next turn sends the
    // remaining 400 from where it stopped.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> copy_bytes(int in, int out) {
    std::vector<char> block(kCopyBlock);
    for (;;) {
        const ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_os_error();
        // Zero means end of file, so an empty source gives an empty copy.
        if (n == 0) return {};
        if (auto written = write_fully(out, block.data(), static_cast<size_t>(n)); !written) return written;
    }
}

}  // namespace

Result<void> link_file(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::link, to, from)) return std::move(*e);
    if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
}

Result<void> copy_file_synced(const std::string& from, const std::string& to) {
    if (auto checked = check_no_nul(from); !checked) return checked;
    if (auto e = refused_operation(FileOp::copy, to, from)) return std::move(*e);
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return last_os_error();
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return last_os_error();
    // Opening has already truncated the target, so a failure from here on can leave an incomplete
    // file under that name.
    if (auto copied = copy_bytes(in.get(), out.get()); !copied) return copied;
    if (auto e = injected_error(FileOp::sync, to)) return std::move(*e);
    if (::fsync(out.get()) != 0) return last_os_error();
    // Ownership is given up before the close, so the destructor cannot close the same number
    // again.
    if (::close(out.release()) != 0) return last_os_error();
    return {};
}

}  // namespace norvex::sys
