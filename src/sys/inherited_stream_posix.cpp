/*
 * Implements the stream on plain POSIX descriptors. The standard ones are wrapped as not owned and
 * an adopted one as owned, and release() closes only what is owned. Errors travel as the system's
 * text for an errno value, and is_reader_gone recognises a closed pipe by that text.
 */
#include "sys/inherited_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "sys/files.hpp"

namespace norvex::sys {

InheritedStream InheritedStream::standard_input() { return InheritedStream(STDIN_FILENO, false); }
InheritedStream InheritedStream::standard_output() { return InheritedStream(STDOUT_FILENO, false); }
InheritedStream InheritedStream::standard_error() { return InheritedStream(STDERR_FILENO, false); }

Result<InheritedStream> InheritedStream::adopt(std::string_view number) {
    int fd = -1;
    const char* end = number.data() + number.size();
    const auto [stop, parsed] = std::from_chars(number.data(), end, fd);
    // from_chars skips no blanks, and the stop check refuses a tail: "7" passes, "7x" and " 7"
    // fail, and so does "2", a standard stream.
    if (number.empty() || parsed != std::errc() || stop != end || fd <= STDERR_FILENO) {
        return make_error(os_error_text(EBADF));
    }
    if (::fcntl(fd, F_GETFD) < 0) return make_error(os_error_text(errno));
    return InheritedStream(fd, true);
}

// Clearing both fields makes a second call harmless and leaves the object ready for the values a
// move assignment stores next.
void InheritedStream::release() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
}

Result<size_t> InheritedStream::read_some(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return make_error(os_error_text(errno));
    }
}

Result<void> InheritedStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(os_error_text(errno));
        // A write that takes nothing would loop forever; no descriptor we are handed should do that.
        if (n == 0) return make_error(os_error_text(EIO));
        // A write may take only part: after 4 of 10 bytes, the next one starts at the fifth.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

bool InheritedStream::is_terminal() const { return ::isatty(fd_) == 1; }

// Works only while write_all passes on the bare system text; a prefix added there would break the
// match.
bool InheritedStream::is_reader_gone(const Error& error) { return error.message == os_error_text(EPIPE); }

}  // namespace norvex::sys
