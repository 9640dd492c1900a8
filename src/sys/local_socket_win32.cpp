#include "sys/local_socket.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {
namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr size_t kMaxTransfer = size_t{1} << 30;

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

Error last_os_error() { return os_error(::GetLastError()); }

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

void close_handle(intptr_t handle) {
    if (handle != -1) ::CloseHandle(handle_of(handle));
}

// Only names below "\\.\pipe\" are pipes; anything else would open a file or a device instead.
Result<std::wstring> pipe_path(std::string_view pipe_name) {
    constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
    if (!pipe_name.starts_with(kPipePrefix) || pipe_name.size() == kPipePrefix.size()) {
        return os_error(ERROR_INVALID_NAME);
    }
    return wide_path(pipe_name);
}

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Waits for an overlapped transfer started on handle and returns 0 with the bytes moved, or the Win32
// error. One that outlasts timeout_ms (0: no limit) is cancelled and fails with the system's time-out
// error, unless it completed meanwhile.
DWORD finish_transfer(HANDLE handle, OVERLAPPED& transfer, BOOL started, uint32_t timeout_ms, DWORD& moved) {
    moved = 0;
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
    if (::GetOverlappedResultEx(handle, &transfer, &moved, timeout_ms == 0 ? INFINITE : timeout_ms, FALSE)) return 0;
    const DWORD code = ::GetLastError();
    if (code != WAIT_TIMEOUT) return code;
    ::CancelIoEx(handle, &transfer);
    return ::GetOverlappedResult(handle, &transfer, &moved, TRUE) ? 0 : ERROR_TIMEOUT;
}

// A time-out as the transfers take it: at least a millisecond, since 0 would mean none at all.
uint32_t timeout_millis(std::chrono::milliseconds timeout) {
    return static_cast<uint32_t>(std::clamp<int64_t>(timeout.count(), 1, INT32_MAX));
}

struct Transfer {
    OVERLAPPED overlapped{};
    ScopedHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Transfer() { overlapped.hEvent = event.get(); }
};

HANDLE create_instance(const std::wstring& path, bool first, SECURITY_ATTRIBUTES& attributes) {
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeW(path.c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
}


// The SID text of a token's user, with the product's texts for each failed step.
Result<std::string> token_user_sid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return make_error("读取 token user 长度失败: " + os_error_text(static_cast<int>(::GetLastError())));
    // Zero-filled and a whole number of 8-byte words, so the structure inside is aligned.
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
        return make_error("读取 token user 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text) || text == nullptr) {
        return make_error("转换 token SID 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    std::string sid = to_utf8(text);
    ::LocalFree(text);
    return sid;
}

// Whether the token counts as a member of a well-known group (a duplicate at identification level is what
// CheckTokenMembership asks for).
Result<bool> token_has_well_known_sid(HANDLE token, WELL_KNOWN_SID_TYPE type) {
    alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sid_size = sizeof sid;
    if (!::CreateWellKnownSid(type, nullptr, sid, &sid_size)) {
        return make_error("创建 well-known SID 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    HANDLE duplicate = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &duplicate)) {
        return make_error("创建 membership impersonation token 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    ScopedHandle owned(duplicate);
    BOOL member = FALSE;
    if (!::CheckTokenMembership(duplicate, sid, &member)) {
        return make_error("校验 token group membership 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    return member != FALSE;
}

Result<uint32_t> process_session_id(DWORD pid) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) {
        return make_error("读取 process session 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    return static_cast<uint32_t>(session);
}

// Who may use the daemon's pipe: made once per process, read-only afterwards, kept for the process's life.
struct PipePolicy {
    std::string user_sid;
    uint32_t session_id = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
};

Result<std::string> read_own_account_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return make_error("打开 daemon process token 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    ScopedHandle owned(token);
    return token_user_sid(token);
}

// The account this process runs as, read once: it cannot change while the process lives.
const Result<std::string>& own_account_sid() {
    static const Result<std::string> sid = read_own_account_sid();
    return sid;
}

Result<PipePolicy> build_pipe_policy() {
    PipePolicy policy;
    const Result<std::string>& sid = own_account_sid();
    if (!sid) return make_error(sid.error());
    policy.user_sid = *sid;
    auto session = process_session_id(::GetCurrentProcessId());
    if (!session) return std::move(session).take_error();
    policy.session_id = *session;
    // Owner our account, group LocalSystem; all access for LocalSystem, the administrators and our account
    // alone, not inherited from anywhere.
    const std::string sddl = "O:" + policy.user_sid + "G:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + policy.user_sid + ")";
    const std::optional<std::wstring> wide = to_wide(sddl);
    if (!wide || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &policy.descriptor,
                                                                          nullptr) ||
        policy.descriptor == nullptr) {
        return make_error("创建 Named Pipe security descriptor 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    policy.attributes.nLength = sizeof policy.attributes;
    policy.attributes.lpSecurityDescriptor = policy.descriptor;
    policy.attributes.bInheritHandle = FALSE;
    return policy;
}

const Result<PipePolicy>& pipe_policy() {
    static const Result<PipePolicy> policy = build_pipe_policy();
    return policy;
}

bool is_trusted_process(DWORD pid) {
    const Result<std::string>& own = own_account_sid();
    ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!own || !process.valid() || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return false;
    ScopedHandle owned(token);
    const auto account = token_user_sid(token);
    return account && is_trusted_account(*account, *own);
}

// Opens the client's end for identification only: the server may learn who we are but cannot act as us.
// While every instance is connected, waits for the server's next one until busy_wait has passed: another
// client may take it first, so each free instance is tried in turn.
Result<HANDLE> open_client_end(const std::wstring& path, std::chrono::milliseconds busy_wait) {
    const auto deadline = std::chrono::steady_clock::now() + busy_wait;
    for (;;) {
        HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                    nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (::GetLastError() != ERROR_PIPE_BUSY) return last_os_error();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return os_error(ERROR_PIPE_BUSY);
        // A server that has gone meanwhile ends the wait at once; a wait that runs out tries the open once more.
        if (!::WaitNamedPipeW(path.c_str(), timeout_millis(left)) && ::GetLastError() != ERROR_SEM_TIMEOUT) {
            return last_os_error();
        }
    }
}

}  // namespace

bool is_trusted_peer(const PeerCredentials& peer) { return is_trusted_process(peer.pid); }

std::optional<ForeignEndpoint> foreign_endpoint(std::string_view) { return std::nullopt; }

Result<LocalStream> LocalStream::connect(std::string_view pipe_name, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds busy_wait) {
    auto path = pipe_path(pipe_name);
    if (!path) return std::move(path).take_error();
    auto opened = open_client_end(*path, std::min(busy_wait, timeout));
    if (!opened) return std::move(opened).take_error();
    HANDLE pipe = *opened;
    LocalStream stream(reinterpret_cast<intptr_t>(pipe), timeout_millis(timeout));
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server)) return last_os_error();
    if (!is_trusted_process(server)) return os_error(ERROR_ACCESS_DENIED);
    return stream;
}

LocalStream::LocalStream(LocalStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), timeout_ms_(other.timeout_ms_) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        timeout_ms_ = other.timeout_ms_;
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

// Only the handle is closed: disconnecting a server's instance would throw away reply bytes its client has
// not read yet.
void LocalStream::close() { close_handle(std::exchange(handle_, -1)); }

Result<void> LocalStream::write_all(std::string_view bytes) { return write_all_until(bytes, std::nullopt); }

Result<void> LocalStream::write_all_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_all_until(bytes, deadline);
}

// With a deadline, each write waits only for what remains of it.
Result<void> LocalStream::write_all_until(std::string_view bytes,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!bytes.empty()) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return os_error(ERROR_TIMEOUT);
            timeout_ms_ = timeout_millis(left);
        }
        Transfer transfer;
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
        const BOOL started = ::WriteFile(handle_of(handle_), bytes.data(), chunk, nullptr, &transfer.overlapped);
        DWORD written = 0;
        if (DWORD code = finish_transfer(handle_of(handle_), transfer.overlapped, started, timeout_ms_, written)) {
            return os_error(code);
        }
        if (written == 0) return os_error(ERROR_NO_DATA);
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> LocalStream::set_timeout(std::chrono::milliseconds timeout) {
    timeout_ms_ = timeout_millis(timeout);
    return {};
}

Result<void> LocalStream::shutdown_write() { return {}; }

Result<size_t> LocalStream::read_some(std::span<char> buffer) {
    Transfer transfer;
    const DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    const BOOL started = ::ReadFile(handle_of(handle_), buffer.data(), chunk, nullptr, &transfer.overlapped);
    DWORD received = 0;
    const DWORD code = finish_transfer(handle_of(handle_), transfer.overlapped, started, timeout_ms_, received);
    // The other end closed: the end of the stream.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
    if (code != 0) return os_error(code);
    return static_cast<size_t>(received);
}

// Disconnecting fails the owner's pending and later transfers; the handle stays its owner's to close.
void LocalStream::interrupt() const { ::DisconnectNamedPipe(handle_of(handle_)); }

// The wake is a flag the accept loop reads after every connection, and a connection that makes it look.
struct AcceptWake::Signal {
    std::atomic<bool> woken{false};
    std::wstring path;
};

void AcceptWake::wake() const {
    signal_->woken.store(true);
    // Fails when no instance is free just now; the next client then finds the flag.
    HANDLE pipe = ::CreateFileW(signal_->path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
}

struct LocalListener::Endpoint {
    HANDLE waiting = INVALID_HANDLE_VALUE;  // the instance that waits for the next client
    std::wstring path;
    ~Endpoint() {
        if (waiting != INVALID_HANDLE_VALUE) ::CloseHandle(waiting);
    }
};

Result<LocalListener, ListenError> LocalListener::bind(std::string_view pipe_name) {
    auto path = pipe_path(pipe_name);
    if (!path) return ListenError{ListenFailure::other, path.error()};
    const Result<PipePolicy>& policy = pipe_policy();
    if (!policy) return ListenError{ListenFailure::security, policy.error()};
    OwnedEndpoint endpoint(new Endpoint);
    // const_cast: the system only reads the attributes.
    endpoint->waiting = create_instance(*path, true, const_cast<SECURITY_ATTRIBUTES&>(policy->attributes));
    if (endpoint->waiting == INVALID_HANDLE_VALUE) {
        return ListenError{ListenFailure::already_served, os_error_text(static_cast<int>(::GetLastError()))};
    }
    auto wake = std::make_shared<AcceptWake::Signal>();
    wake->path = *path;
    endpoint->path = std::move(*path);
    return LocalListener(std::move(endpoint), std::move(wake));
}

void LocalListener::EndpointDeleter::operator()(Endpoint* endpoint) const { delete endpoint; }

Result<std::optional<AcceptedStream>> LocalListener::accept() {
    const AcceptWake::Signal& wake = *wake_;
    if (wake.woken.load()) return std::optional<AcceptedStream>();
    HANDLE waiting = endpoint_->waiting;
    Transfer transfer;
    // A client that came and went before the wait counts like any other.
    if (!::ConnectNamedPipe(waiting, &transfer.overlapped) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        DWORD unused = 0;
        const DWORD code = finish_transfer(waiting, transfer.overlapped, FALSE, 0, unused);
        if (code != 0 && code != ERROR_NO_DATA) return os_error(code);
    }
    // The wake's own connection is left unanswered, and no further instance is made.
    if (wake.woken.load()) return std::optional<AcceptedStream>();
    // The next instance waits before this one is handed out, so the name never disappears. When it cannot
    // be made, the connected instance stays and the next call hands it out.
    HANDLE next = create_instance(endpoint_->path, false, const_cast<SECURITY_ATTRIBUTES&>(pipe_policy()->attributes));
    if (next == INVALID_HANDLE_VALUE) return make_error("CreateNamedPipeW 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    endpoint_->waiting = next;
    LocalStream stream(reinterpret_cast<intptr_t>(waiting), timeout_millis(kAcceptedStreamTimeout));
    ULONG client = 0;
    Result<PeerCredentials> peer = ::GetNamedPipeClientProcessId(waiting, &client)
                                       ? Result<PeerCredentials>(PeerCredentials{0, static_cast<uint32_t>(client)})
                                       : make_error("读取 Named Pipe 客户端进程失败: " + os_error_text(static_cast<int>(::GetLastError())));
    return std::optional<AcceptedStream>(AcceptedStream{std::move(stream), std::move(peer)});
}

Result<void> admit_peer(const AcceptedStream& accepted) {
    if (!accepted.peer) return make_error(accepted.peer.error());
    const Result<PipePolicy>& policy = pipe_policy();
    if (!policy) return make_error(policy.error());
    const DWORD pid = accepted.peer->pid;
    ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return make_error("打开 Named Pipe 客户端进程失败: " + os_error_text(static_cast<int>(::GetLastError())));
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
        return make_error("打开 Named Pipe 客户端 token 失败: " + os_error_text(static_cast<int>(::GetLastError())));
    }
    ScopedHandle owned(token);
    const PipeClientFacts facts{pid, token_user_sid(token), token_has_well_known_sid(token, WinLocalSystemSid),
                                token_has_well_known_sid(token, WinBuiltinAdministratorsSid), process_session_id(pid)};
    return admit_by_token(facts, policy->user_sid, policy->session_id);
}

}  // namespace norvex::sys
