#include "sys/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
#include <string>
#include <utility>

#include "sys/files.hpp"
#include "sys/user_directory.hpp"

namespace norvex::sys {
namespace {

Error errno_error() { return make_error(os_error_text(errno)); }

ListenError listen_error(ListenFailure kind, int code) { return ListenError{kind, os_error_text(code)}; }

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

// The listening socket never blocks (a peer may vanish between poll and accept); the streams it hands out
// do, with time-outs.
int accept_raw(int listener) {
#ifdef __APPLE__
    // BSD sockets inherit the listener's O_NONBLOCK.
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

bool set_nonblocking_cloexec(int fd) {
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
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
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    if (length != sizeof credentials) {
        errno = EINVAL;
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

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// Removes path only while it is still the file we made: another listener may have replaced it since.
void unlink_if_same(const std::string& path, FileIdentity ours) {
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && identity_of(current) == ours) ::unlink(path.c_str());
}

// The exclusive lock that makes one listener the server of a name. A holder removes the file when it goes,
// so a lock taken on a file that was removed meanwhile is worth nothing: it is taken again on the new one.
struct NameLock {
    int fd = -1;
    std::string path;
    FileIdentity identity;
};

Result<NameLock, ListenError> take_name_lock(const std::string& path) {
    for (;;) {
        // O_NONBLOCK: a FIFO planted at the name must not hold us in open.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return listen_error(ListenFailure::other, errno);
        auto give_up = [fd](ListenFailure kind, int code) {
            ::close(fd);
            return listen_error(kind, code);
        };
        struct stat locked {};
        if (::fstat(fd, &locked) != 0) return give_up(ListenFailure::other, errno);
        if (!S_ISREG(locked.st_mode)) return give_up(ListenFailure::other, EEXIST);
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return give_up(errno == EWOULDBLOCK ? ListenFailure::already_served : ListenFailure::other, errno);
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && identity_of(named) == identity_of(locked)) {
            return NameLock{fd, path, identity_of(locked)};
        }
        ::close(fd);
    }
}

// Whether a server answers on the socket path. Anything but a refused or impossible connection counts as
// one, so a busy server is never mistaken for a stale file.
bool socket_answers(const sockaddr_un& address) {
    auto fd = new_stream_socket();
    if (!fd) return false;
    // Without blocking: a server whose backlog is full answers EAGAIN instead of holding us.
    if (!set_nonblocking_cloexec(*fd)) {
        ::close(*fd);
        return false;
    }
    int rc = 0;
    do {
        rc = ::connect(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    const bool answers = rc == 0 || errno == EAGAIN;
    ::close(*fd);
    return answers;
}

bool is_trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Clears the way for our socket: a live server of root or ours means the name is served; an entry of
// another user holds it; a stale socket of our own user goes; anything else stays and fails the bind.
Result<void, ListenError> clear_stale_socket(const std::string& path, const sockaddr_un& address) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno == ENOENT) return {};
        return listen_error(ListenFailure::other, errno);
    }
    if (!is_trusted_uid(existing.st_uid)) {
        return ListenError{ListenFailure::foreign_owner,
                           foreign_endpoint_text(ForeignEndpoint{path, static_cast<uint32_t>(existing.st_uid)})};
    }
    if (S_ISSOCK(existing.st_mode) && socket_answers(address)) return listen_error(ListenFailure::already_served, EADDRINUSE);
    if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) return listen_error(ListenFailure::other, EEXIST);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return listen_error(ListenFailure::other, errno);
    return {};
}

}  // namespace

// A self-pipe: a byte in it means "woken". It is never drained, so the wake stays.
struct AcceptWake::Signal {
    int read_fd = -1;
    int write_fd = -1;
    ~Signal() {
        close_fd(read_fd);
        close_fd(write_fd);
    }
};

namespace {

bool open_wake_pipe(AcceptWake::Signal& signal) {
    int fds[2] = {-1, -1};
#ifdef __APPLE__
    if (::pipe(fds) != 0) return false;
    signal.read_fd = fds[0];
    signal.write_fd = fds[1];
    return set_nonblocking_cloexec(fds[0]) && set_nonblocking_cloexec(fds[1]);
#else
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    signal.read_fd = fds[0];
    signal.write_fd = fds[1];
    return true;
#endif
}

}  // namespace

void AcceptWake::wake() const {
    static constexpr char kWake = 'W';
    // A full pipe is woken already.
    while (::write(signal_->write_fd, &kWake, 1) < 0 && errno == EINTR) {
    }
}

struct LocalListener::Endpoint {
    int socket_fd = -1;
    std::string path;
    FileIdentity identity;
    NameLock lock;

    // The socket goes before the lock, so whoever takes the lock next finds no socket of ours.
    ~Endpoint() {
        if (socket_fd >= 0) {
            ::close(socket_fd);
            unlink_if_same(path, identity);
        }
        if (lock.fd >= 0) {
            unlink_if_same(lock.path, lock.identity);
            ::close(lock.fd);
        }
    }
};

bool is_trusted_peer(const PeerCredentials& peer) { return is_trusted_uid(peer.uid); }

std::optional<ForeignEndpoint> foreign_endpoint(std::string_view pipe_name) {
    std::string path = socket_path_for_pipe_name(pipe_name);
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0 || is_trusted_uid(existing.st_uid)) return std::nullopt;
    return ForeignEndpoint{std::move(path), static_cast<uint32_t>(existing.st_uid)};
}

Result<void> admit_peer(const AcceptedStream& accepted) { return admit_by_user(accepted.peer, ::geteuid()); }

Result<LocalStream> LocalStream::connect(std::string_view pipe_name, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds) {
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
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

// The end of writing goes out before the close, so the peer reads every reply byte and then a plain end
// of stream.
void LocalStream::close() {
    const int fd = fd_of(std::exchange(handle_, -1));
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

Result<void> LocalStream::write_all(std::string_view bytes) { return write_all_until(bytes, std::nullopt); }

Result<void> LocalStream::write_all_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_all_until(bytes, deadline);
}

// With a deadline, each send waits only for what remains of it.
Result<void> LocalStream::write_all_until(std::string_view bytes,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    const int fd = fd_of(handle_);
    while (!bytes.empty()) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return make_error(os_error_text(ETIMEDOUT));
            if (auto timed = set_timeouts(fd, left); !timed) return timed;
        }
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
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

// Shutting down, unlike closing, leaves the descriptor to its owner, so it cannot be reused under it.
void LocalStream::interrupt() const { ::shutdown(fd_of(handle_), SHUT_RDWR); }

void LocalListener::EndpointDeleter::operator()(Endpoint* endpoint) const { delete endpoint; }

Result<LocalListener, ListenError> LocalListener::bind(std::string_view pipe_name) {
    OwnedEndpoint endpoint(new Endpoint);
    endpoint->path = socket_path_for_pipe_name(pipe_name);
    auto address = address_of(endpoint->path);
    if (!address) return ListenError{ListenFailure::other, address.error()};
    if (auto own = make_user_directory(); !own) return ListenError{ListenFailure::other, own.error()};
    auto lock = take_name_lock(listener_lock_path(pipe_name));
    if (!lock) return std::move(lock).take_error();
    endpoint->lock = std::move(*lock);
    if (auto cleared = clear_stale_socket(endpoint->path, *address); !cleared) return std::move(cleared).take_error();

    auto fd = new_stream_socket();
    if (!fd) return ListenError{ListenFailure::other, fd.error()};
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        const int code = errno;
        ::close(*fd);
        return listen_error(code == EADDRINUSE ? ListenFailure::already_served : ListenFailure::other, code);
    }
    endpoint->socket_fd = *fd;
    struct stat bound {};
    if (::lstat(endpoint->path.c_str(), &bound) != 0) return listen_error(ListenFailure::other, errno);
    endpoint->identity = identity_of(bound);
    auto wake = std::make_shared<AcceptWake::Signal>();
    if (::chmod(endpoint->path.c_str(), 0600) != 0 || !set_nonblocking_cloexec(*fd) || ::listen(*fd, SOMAXCONN) != 0 ||
        !open_wake_pipe(*wake)) {
        return listen_error(ListenFailure::other, errno);
    }
    return LocalListener(std::move(endpoint), std::move(wake));
}

Result<std::optional<AcceptedStream>> LocalListener::accept() {
    for (;;) {
        pollfd ready[2] = {{wake_->read_fd, POLLIN, 0}, {endpoint_->socket_fd, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (ready[0].revents != 0) return std::optional<AcceptedStream>();
        const int fd = accept_raw(endpoint_->socket_fd);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        auto accepted = prepared(fd);
        if (!accepted) return std::move(accepted).take_error();
        LocalStream stream(*accepted);
        if (auto timed = set_timeouts(*accepted, kAcceptedStreamTimeout); !timed) return std::move(timed).take_error();
        auto credentials = peer_credentials(*accepted);
        const int code = errno;
        Result<PeerCredentials> peer = credentials ? Result<PeerCredentials>(*credentials)
                                                   : make_error("读取 Named Pipe 客户端进程失败: " + os_error_text(code));
        return std::optional<AcceptedStream>(AcceptedStream{std::move(stream), std::move(peer)});
    }
}

}  // namespace norvex::sys
