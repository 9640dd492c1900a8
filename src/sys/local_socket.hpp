// Local stream channels over which the add-on, the command line and the daemon exchange protocol lines,
// named by a daemon pipe name ("\\.\pipe\<name>"): a named pipe on Windows, a Unix-domain stream socket
// elsewhere. The endpoint lies where every local user can create one, so a client talks only to a server
// that runs as root or as its own user (one planted by someone else is treated as if nothing listened),
// and the daemon's listener learns each peer's credentials and admits only root and its own user (on
// Windows: LocalSystem, the administrators, and its own account in its own session). Writes to a closed
// peer fail instead of raising SIGPIPE.
//
// On Windows the client opens the pipe for identification only (the server cannot act as us) and trusts a
// server process whose token is LocalSystem's or our own account's; there is no user id, so PeerCredentials
// carries only the process id and the checks read that process's token.
//
// Streams and listeners are move-only and close their handles on destruction; none is for concurrent use,
// except that an AcceptWake may wake a listener from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

// The socket path that stands for a daemon pipe name: the name after the "\\.\pipe\" prefix, in
// "/tmp/" and with ".sock" appended, so "\\.\pipe\norvex-daemon" becomes "/tmp/norvex-daemon.sock".
std::string socket_path_for_pipe_name(std::string_view pipe_name);

// Where a POSIX listener keeps its first-instance lock: "<name after the pipe prefix>.lock" in the user's
// own directory (sys/user_directory.hpp), so that every process of the user meets the same lock and no
// other user can take its name.
std::string listener_lock_path(std::string_view pipe_name);

// A pipe name whose endpoint belongs to a user we never talk to (neither root nor ours): a server of ours
// cannot take it, and whatever listens there is treated as if nothing did.
struct ForeignEndpoint {
    std::string path;
    uint32_t owner_uid = 0;
};

// The endpoint of the pipe name when another user holds it; nothing when nothing is there, when it is
// ours or root's, or when its owner cannot be read. Always nothing on Windows, where the pipe's
// descriptor keeps other users' instances from us.
std::optional<ForeignEndpoint> foreign_endpoint(std::string_view pipe_name);

// "<path> 已被其他用户 (uid N) 占用", for the daemon's log and the clients' messages.
std::string foreign_endpoint_text(const ForeignEndpoint& endpoint);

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

// How long a Windows client waits for a free instance when every instance of the pipe is connected. The
// server makes its next instance right after each connection, so the wait spans that moment; a server
// that stays busy longer is as good as none.
inline constexpr std::chrono::milliseconds kBusyPipeWait{1000};

class LocalStream {
public:
    // Connects to the listener of the pipe name. Fails when the socket cannot be made or connected, or when the
    // listener's owner is neither root nor our user. Connecting, every send and every receive fail once
    // they have waited longer than `timeout`, so a peer that never answers cannot hold the caller forever.
    // On Windows a pipe whose instances are all connected is waited for, up to busy_wait (and no longer
    // than timeout), then fails with the system's pipe-busy error; a name nobody serves fails at once. A
    // listening socket queues its clients itself and ignores busy_wait.
    static Result<LocalStream> connect(std::string_view pipe_name, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds busy_wait = kBusyPipeWait);

    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    ~LocalStream();

    // Replaces the time-out of later sends and receives (at least one millisecond), for a caller that
    // holds the whole exchange to a deadline.
    Result<void> set_timeout(std::chrono::milliseconds timeout);
    // Writes every byte; an interrupted send is repeated, a send that takes nothing is a failure.
    Result<void> write_all(std::string_view bytes);
    // As write_all, but fails once deadline has passed however slowly the peer takes the bytes: each send
    // waits only for what remains of it. Replaces the stream's time-out.
    Result<void> write_all_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Tells the peer that nothing more will be written. A named pipe cannot be half closed: on Windows this
    // does nothing, and the peer learns where a request ends from the request itself.
    Result<void> shutdown_write();
    // Up to buffer.size() bytes; 0 at the end of the stream. Interrupted receives are repeated.
    Result<size_t> read_some(std::span<char> buffer);
    // Ends the stream for both sides while its owner may be waiting in a read or write on another thread:
    // that wait and every later one end as at the end of the stream or with an error, and the peer sees
    // the end. The only call that may come from another thread, and only while the stream is open.
    void interrupt() const;

private:
    friend class LocalListener;
    void close();
    Result<void> write_all_until(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline);
    explicit LocalStream(intptr_t handle, uint32_t timeout_ms = 0) : handle_(handle), timeout_ms_(timeout_ms) {}
    intptr_t handle_ = -1;
    // Windows only, where a pipe has no time-outs of its own (a socket keeps them itself); 0 waits forever.
    uint32_t timeout_ms_ = 0;
};

struct AcceptedStream;

// Why a listener could not be made.
enum class ListenFailure : uint8_t {
    already_served,  // another server holds the name
    foreign_owner,   // POSIX: another user's entry holds the socket's name; the message is foreign_endpoint_text
    security,        // Windows: the pipe's security descriptor could not be built
    other,
};

struct ListenError {
    ListenFailure kind = ListenFailure::other;
    std::string message;
};

// Makes a listener's accept return: now when it waits, else at its next call. Copyable; safe from any
// thread, also after the listener itself is gone.
class AcceptWake {
public:
    void wake() const;

    struct Signal;  // the platform's wake channel

private:
    friend class LocalListener;
    explicit AcceptWake(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
    std::shared_ptr<Signal> signal_;
};

// The daemon's listening end. On POSIX the socket file gets mode 0600 and the listener holds an exclusive
// lock on listener_lock_path for its whole life, which makes it the only server of the name among the
// user's processes; at close it removes the socket and the lock file, each only while it is still the one
// it made. On Windows it is the
// pipe server: every instance carries a descriptor that lets in only LocalSystem, the administrators and
// our own account, and one instance always waits.
//
// accept runs on one thread; an AcceptWake may be used from any other.
class LocalListener {
public:
    // Becomes the server of the pipe name. Fails with already_served while another listener holds the
    // lock or a server of root or ours answers on the socket (on Windows: when the first instance cannot be
    // made), and with foreign_owner when an entry of another user holds the socket's name. A socket that
    // our own user left behind is replaced; any other entry (a file, a directory) is left alone and the
    // bind fails. Fails too when the user's directory cannot be made or trusted, naming it.
    static Result<LocalListener, ListenError> bind(std::string_view pipe_name);

    // Waits for the next peer, whoever it is, or for the wake: nothing once woken (and at once on every later
    // call). The peer is not judged here; the caller runs admit_peer, off the accepting thread. The stream
    // has kAcceptedStreamTimeout on every send and receive. A failed accept leaves the listener usable: the
    // caller reports it, pauses and calls again (on Windows the error is the pipe's own line, "CreateNamedPipeW
    // 失败: {}", when the next instance could not be made).
    Result<std::optional<AcceptedStream>> accept();

    // A handle that ends the wait of accept, valid for as long as anyone holds it.
    AcceptWake wake_handle() const { return AcceptWake(wake_); }

private:
    struct Endpoint;  // the platform's listening handles
    struct EndpointDeleter {
        void operator()(Endpoint* endpoint) const;
    };
    using OwnedEndpoint = std::unique_ptr<Endpoint, EndpointDeleter>;
    LocalListener(OwnedEndpoint endpoint, std::shared_ptr<AcceptWake::Signal> wake)
        : endpoint_(std::move(endpoint)), wake_(std::move(wake)) {}
    OwnedEndpoint endpoint_;
    std::shared_ptr<AcceptWake::Signal> wake_;
};

// How long one send or receive on an accepted stream may wait, so that a client which stops reading or
// writing frees its connection thread again. The daemon's request line has one deadline for all its
// receives instead (kRequestLineDeadline).
inline constexpr std::chrono::seconds kAcceptedStreamTimeout{30};

struct AcceptedStream {
    LocalStream stream;
    // Who connected, or why that could not be learnt ("读取 Named Pipe 客户端进程失败: {}").
    Result<PeerCredentials> peer;
};

// Decides whether the daemon talks to an accepted peer: nothing when admitted, else the reason, which the
// daemon logs as "拒绝 Named Pipe 客户端: {}" before closing without a word. On POSIX the peer must be root
// or our own user; on Windows it reads the client's token and session (which takes a while: run it on the
// connection's thread).
Result<void> admit_peer(const AcceptedStream& accepted);

// The POSIX rule of admit_peer for a daemon that runs as own_uid.
Result<void> admit_by_user(const Result<PeerCredentials>& peer, uint32_t own_uid);

// What the Windows rule learns about a client, in the order it asks.
struct PipeClientFacts {
    uint32_t pid = 0;
    Result<std::string> account_sid;        // the SID text of the client's token user
    Result<bool> local_system_member;       // the token counts as a member of LocalSystem
    Result<bool> administrators_member;     // ... of the built-in Administrators group
    Result<uint32_t> session;               // the client process's session
};

// The Windows rule of admit_peer for a daemon of account own_sid in session own_session: LocalSystem and
// administrators from anywhere, our own account only from our own session. The first fact that decides ends
// the test, so a later fact's error does not matter then.
Result<void> admit_by_token(const PipeClientFacts& client, std::string_view own_sid, uint32_t own_session);

// One line at a time off a stream, through a buffer of its own: the daemon's request reader. Bytes after a
// line stay buffered for the next call. Every line it reads counts toward one budget of bytes and one
// deadline, so a peer that sends blank lines forever cannot keep its connection any longer than a peer
// that sends nothing.
class LineReader {
public:
    LineReader(LocalStream& stream, size_t max_bytes, std::chrono::steady_clock::time_point deadline)
        : stream_(stream), bytes_left_(max_bytes), deadline_(deadline) {}

    // The next line without its line feed. Fails when a receive fails, when the deadline passes, when the
    // stream ends before the line feed (also after part of a line: a request cut short is never answered),
    // and when the lines read so far (earlier line feeds counted, this one's not) grow past max_bytes.
    // Receives wait at most until the deadline: the stream's time-out is set for each of them.
    Result<std::string> next_line();

private:
    LocalStream& stream_;
    size_t bytes_left_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buffered_;
};

// The most a client may send before its request line is complete: blank lines, the line itself, their line
// feeds but the request line's own.
inline constexpr size_t kMaxRequestLine = 64 * 1024;

// How long a client has from its connection until its request line is complete: a real client writes it at
// once.
inline constexpr std::chrono::seconds kRequestLineDeadline{30};

}  // namespace norvex::sys
