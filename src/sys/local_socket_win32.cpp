#include "sys/local_socket.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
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

// The account a token acts for, as SID text; nothing when it cannot be read.
std::optional<std::string> token_account(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
    std::string account = to_utf8(text);
    ::LocalFree(text);
    return account;
}

std::optional<std::string> process_account(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    ScopedHandle owned(token);
    return token_account(token);
}

bool is_trusted_process(DWORD pid) {
    ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return false;
    const auto account = process_account(process.get());
    const auto own = process_account(::GetCurrentProcess());
    return account && own && is_trusted_account(*account, *own);
}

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

HANDLE create_instance(const std::wstring& path, bool first) {
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeW(path.c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
}

}  // namespace

bool is_trusted_peer(const PeerCredentials& peer) { return is_trusted_process(peer.pid); }

Result<LocalStream> LocalStream::connect(std::string_view pipe_name, std::chrono::milliseconds timeout) {
    auto path = pipe_path(pipe_name);
    if (!path) return std::move(path).take_error();
    // Identification only: the server may learn who we are but cannot act as us.
    HANDLE pipe = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return last_os_error();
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
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        timeout_ms_ = other.timeout_ms_;
    }
    return *this;
}

LocalStream::~LocalStream() { close_handle(handle_); }

Result<void> LocalStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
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

Result<LocalListener> LocalListener::bind(std::string_view pipe_name) {
    auto path = pipe_path(pipe_name);
    if (!path) return std::move(path).take_error();
    HANDLE instance = create_instance(*path, true);
    if (instance == INVALID_HANDLE_VALUE) return last_os_error();
    return LocalListener(reinterpret_cast<intptr_t>(instance), std::string(pipe_name), 0, 0);
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        close_and_unlink();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

LocalListener::~LocalListener() { close_and_unlink(); }

// A pipe's name goes away with its last instance; there is no file to remove.
void LocalListener::close_and_unlink() { close_handle(std::exchange(handle_, -1)); }

Result<AcceptedStream> LocalListener::accept() {
    auto path = pipe_path(path_);
    if (!path) return std::move(path).take_error();
    for (;;) {
        HANDLE waiting = handle_of(handle_);
        Transfer transfer;
        if (!::ConnectNamedPipe(waiting, &transfer.overlapped) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
            DWORD unused = 0;
            if (DWORD code = finish_transfer(waiting, transfer.overlapped, FALSE, 0, unused)) return os_error(code);
        }
        // The next instance waits before this one is handed out, so the name never disappears.
        HANDLE next = create_instance(*path, false);
        if (next == INVALID_HANDLE_VALUE) return last_os_error();
        LocalStream stream(std::exchange(handle_, reinterpret_cast<intptr_t>(next)));
        ULONG client = 0;
        if (::GetNamedPipeClientProcessId(waiting, &client)) {
            return AcceptedStream{std::move(stream), PeerCredentials{0, static_cast<uint32_t>(client)}};
        }
    }
}

}  // namespace norvex::sys
