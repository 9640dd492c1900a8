#include "sys/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "sys/files.hpp"

namespace norvex::sys {
namespace {

Error errno_error() { return make_error(os_error_text(errno)); }

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// The address of a socket path; names that do not fit (104 bytes on macOS, 108 on Linux, less the NUL)
// are refused rather than cut.
Result<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
        return make_error(os_error_text(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Gives a new descriptor what Linux sets at creation: close on exec, and on macOS no SIGPIPE on writes.
Result<int> prepared(int fd) {
    if (fd < 0) return errno_error();
#ifdef __APPLE__
    int on = 1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        Error error = errno_error();
        close_fd(fd);
        return error;
    }
#endif
    return fd;
}

Result<int> new_stream_socket() {
#ifdef __APPLE__
    return prepared(::socket(AF_UNIX, SOCK_STREAM, 0));
#else
    return prepared(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

int accept_raw(int listener) {
#ifdef __APPLE__
    return ::accept(listener, nullptr, nullptr);
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// macOS has no MSG_NOSIGNAL; its sockets carry SO_NOSIGPIPE instead.
#ifdef __APPLE__
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

int fd_of(intptr_t handle) { return static_cast<int>(handle); }

std::optional<PeerCredentials> peer_credentials(int fd) {
#ifdef __APPLE__
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
    pid_t pid = 0;
    socklen_t length = sizeof pid;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0) pid = 0;
    return PeerCredentials{static_cast<uint32_t>(uid), static_cast<uint32_t>(pid)};
#else
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{static_cast<uint32_t>(credentials.uid), static_cast<uint32_t>(credentials.pid)};
#endif
}

Result<void> set_timeouts(int fd, std::chrono::milliseconds timeout) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        return errno_error();
    }
    return {};
}

}  // namespace

bool is_trusted_peer(const PeerCredentials& peer) { return peer.uid == 0 || peer.uid == ::geteuid(); }

Result<LocalStream> LocalStream::connect(std::string_view pipe_name, std::chrono::milliseconds timeout) {
    auto address = address_of(socket_path_for_pipe_name(pipe_name));
    if (!address) return std::move(address).take_error();
    auto fd = new_stream_socket();
    if (!fd) return std::move(fd).take_error();
    LocalStream stream(*fd);
    const int fd_value = fd_of(stream.handle_);
    if (auto timed = set_timeouts(fd_value, timeout); !timed) return std::move(timed).take_error();
    int rc = 0;
    do {
        rc = ::connect(fd_value, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_error();
    auto server = peer_credentials(fd_value);
    if (!server || !is_trusted_peer(*server)) return make_error(os_error_text(EPERM));
    return stream;
}

LocalStream::LocalStream(LocalStream&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close_fd(fd_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

LocalStream::~LocalStream() { close_fd(fd_of(handle_)); }

Result<void> LocalStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_of(handle_), bytes.data(), bytes.size(), kSendFlags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (sent == 0) return make_error(os_error_text(EPIPE));
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return {};
}

Result<void> LocalStream::set_timeout(std::chrono::milliseconds timeout) {
    // A time-out of zero would mean none at all.
    return set_timeouts(fd_of(handle_), std::max(timeout, std::chrono::milliseconds(1)));
}

Result<void> LocalStream::shutdown_write() {
    if (::shutdown(fd_of(handle_), SHUT_WR) != 0) return errno_error();
    return {};
}

Result<size_t> LocalStream::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t received = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
        if (received >= 0) return static_cast<size_t>(received);
        if (errno != EINTR) return errno_error();
    }
}

Result<LocalListener> LocalListener::bind(std::string_view pipe_name) {
    const std::string path = socket_path_for_pipe_name(pipe_name);
    auto address = address_of(path);
    if (!address) return std::move(address).take_error();
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) return make_error(os_error_text(EEXIST));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error();
    } else if (errno != ENOENT) {
        return errno_error();
    }
    auto fd = new_stream_socket();
    if (!fd) return std::move(fd).take_error();
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        Error error = errno_error();
        close_fd(*fd);
        return error;
    }
    struct stat bound {};
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(*fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        Error error = errno_error();
        close_fd(*fd);
        ::unlink(path.c_str());
        return error;
    }
    return LocalListener(*fd, path, static_cast<uint64_t>(bound.st_dev), static_cast<uint64_t>(bound.st_ino));
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        close_and_unlink();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

LocalListener::~LocalListener() { close_and_unlink(); }

// Removes the socket file only while it is still the one we bound: another listener may have replaced it.
void LocalListener::close_and_unlink() {
    if (handle_ < 0) return;
    close_fd(fd_of(std::exchange(handle_, -1)));
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && static_cast<uint64_t>(current.st_dev) == device_ &&
        static_cast<uint64_t>(current.st_ino) == inode_) {
        ::unlink(path_.c_str());
    }
}

Result<AcceptedStream> LocalListener::accept() {
    for (;;) {
        int fd = accept_raw(fd_of(handle_));
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        auto accepted = prepared(fd);
        if (!accepted) return std::move(accepted).take_error();
        LocalStream stream(*accepted);
        if (auto peer = peer_credentials(*accepted)) return AcceptedStream{std::move(stream), *peer};
    }
}

}  // namespace norvex::sys
