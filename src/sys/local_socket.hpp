// Local stream channels over which the add-on, the command line and the daemon exchange protocol lines,
// named by a daemon pipe name ("\\.\pipe\<name>"): a named pipe on Windows, a Unix-domain stream socket
// elsewhere. The endpoint lies where every local user can create one, so a client talks only to a server
// that runs as root or as its own user (one planted by someone else is treated as if nothing listened),
// and a server learns each peer's credentials to decide for itself. Writes to a closed peer fail instead
// of raising SIGPIPE.
//
// On Windows the client opens the pipe for identification only (the server cannot act as us) and trusts a
// server process whose token is LocalSystem's or our own account's; there is no user id, so PeerCredentials
// carries only the process id and is_trusted_peer reads that process's token.
//
// Objects are move-only and close their handle on destruction; none is for concurrent use.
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

// Who is at the other end of an accepted stream.
struct PeerCredentials {
    uint32_t uid = 0;  // 0 on Windows, which has no user ids
    uint32_t pid = 0;
};

// Root, or the user this process acts as (on Windows: the process's account is LocalSystem or ours).
// Anyone else may be a squatter on the shared endpoint.
bool is_trusted_peer(const PeerCredentials& peer);

// The Windows rule on account SIDs in their text form ("S-1-5-18"): LocalSystem, or the account this
// process runs as. An account that could not be read (empty) is never trusted, not even when our own could
// not be read either.
bool is_trusted_account(std::string_view account_sid, std::string_view own_sid);

class LocalStream {
public:
    // Connects to the listener of the pipe name. Fails when the socket cannot be made or connected, or when the
    // listener's owner is neither root nor our user. Connecting, every send and every receive fail once
    // they have waited longer than `timeout`, so a peer that never answers cannot hold the caller forever.
    static Result<LocalStream> connect(std::string_view pipe_name, std::chrono::milliseconds timeout);

    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    ~LocalStream();

    // Replaces the time-out of later sends and receives (at least one millisecond), for a caller that
    // holds the whole exchange to a deadline.
    Result<void> set_timeout(std::chrono::milliseconds timeout);
    // Writes every byte; an interrupted send is repeated, a send that takes nothing is a failure.
    Result<void> write_all(std::string_view bytes);
    // Tells the peer that nothing more will be written. A named pipe cannot be half closed: on Windows this
    // does nothing, and the peer learns where a request ends from the request itself.
    Result<void> shutdown_write();
    // Up to buffer.size() bytes; 0 at the end of the stream. Interrupted receives are repeated.
    Result<size_t> read_some(std::span<char> buffer);

private:
    friend class LocalListener;
    explicit LocalStream(intptr_t handle, uint32_t timeout_ms = 0) : handle_(handle), timeout_ms_(timeout_ms) {}
    intptr_t handle_ = -1;
    // Windows only, where a pipe has no time-outs of its own (a socket keeps them itself); 0 waits forever.
    uint32_t timeout_ms_ = 0;
};

struct AcceptedStream;

// The listening end. The socket file gets mode 0600 and is removed again when the listener goes away. On
// Windows it is a pipe server with the system's default security, one instance always waiting.
class LocalListener {
public:
    // Listens on the pipe name. A socket that our own user left there is replaced; any other entry (a
    // socket of another user, a file, a directory) is left alone and the bind fails. On Windows a name
    // that already has a server fails.
    static Result<LocalListener> bind(std::string_view pipe_name);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    ~LocalListener();

    // Waits for the next peer, whoever it is, and says who it is: the caller admits or refuses it (see
    // is_trusted_peer). A peer whose credentials cannot be read is closed and skipped. No time-outs.
    Result<AcceptedStream> accept();

private:
    LocalListener(intptr_t handle, std::string path, uint64_t device, uint64_t inode)
        : handle_(handle), path_(std::move(path)), device_(device), inode_(inode) {}
    void close_and_unlink();
    intptr_t handle_ = -1;
    std::string path_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

struct AcceptedStream {
    LocalStream stream;
    PeerCredentials peer;
};

}  // namespace norvex::sys
