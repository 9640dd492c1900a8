// Local stream channels: the Unix-domain stream socket over which the add-on and the daemon exchange
// protocol lines. The socket path is fixed and lies in a directory every local user can write to, so both
// ends talk only to a peer that runs as root or as this process's own user: a socket planted by someone
// else is treated as if nothing listened there. Writes to a closed peer fail instead of raising SIGPIPE.
//
// Objects are move-only and close their descriptor on destruction; none is for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

// The socket path that stands for a daemon pipe name: the name after the "\\.\pipe\" prefix, in
// "/tmp/" and with ".sock" appended, so "\\.\pipe\norvex-daemon" becomes "/tmp/norvex-daemon.sock".
std::string socket_path_for_pipe_name(std::string_view pipe_name);

class LocalStream {
public:
    // Connects to the listener at path. Fails when the socket cannot be made or connected, or when the
    // listener's owner is neither root nor our user. Connecting, every send and every receive fail once
    // they have waited longer than `timeout`, so a peer that never answers cannot hold the caller forever.
    static Result<LocalStream> connect(const std::string& path, std::chrono::milliseconds timeout);

    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    ~LocalStream();

    // Writes every byte; an interrupted send is repeated, a send that takes nothing is a failure.
    Result<void> write_all(std::string_view bytes);
    // Tells the peer that nothing more will be written.
    Result<void> shutdown_write();
    // Up to buffer.size() bytes; 0 at the end of the stream. Interrupted receives are repeated.
    Result<size_t> read_some(std::span<char> buffer);

private:
    friend class LocalListener;
    explicit LocalStream(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The listening end. The socket file gets mode 0600 and is removed again when the listener goes away.
class LocalListener {
public:
    // Binds and listens at path. A socket that our own user left there is replaced; any other entry (a
    // socket of another user, a file, a directory) is left alone and the bind fails.
    static Result<LocalListener> bind(const std::string& path);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    ~LocalListener();

    // Waits for the next peer that runs as root or as our user; connections of other users are closed
    // unanswered. The stream has no time-outs.
    Result<LocalStream> accept();

private:
    LocalListener(int fd, std::string path, uint64_t device, uint64_t inode)
        : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}
    void close_and_unlink();
    int fd_ = -1;
    std::string path_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace norvex::sys
