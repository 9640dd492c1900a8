#include "sys/inherited_stream.hpp"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

// A standard stream is kept as its number (0, 1, 2) and looked up at each call, so a stream the process
// was started without reads as an invalid handle instead of a stale one. An adopted handle is kept as its
// value, which Windows keeps within 32 bits so that it can be passed between processes.
namespace norvex::sys {
namespace {

constexpr size_t kMaxTransfer = size_t{1} << 30;

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

HANDLE handle_of(int fd) {
    switch (fd) {
        case 0: return ::GetStdHandle(STD_INPUT_HANDLE);
        case 1: return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case 2: return ::GetStdHandle(STD_ERROR_HANDLE);
        default: return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
    }
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// A console takes text as UTF-16, so Chinese reaches the screen whatever its code page; anything that is
// not UTF-8 goes out as bytes.
Result<bool> write_console(HANDLE handle, std::string_view bytes) {
    DWORD mode = 0;
    if (!::GetConsoleMode(handle, &mode)) return false;
    const std::optional<std::wstring> text = to_wide(bytes);
    if (!text) return false;
    std::wstring_view rest = *text;
    while (!rest.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16 * 1024));
        if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr)) return os_error(::GetLastError());
        if (written == 0) return os_error(ERROR_WRITE_FAULT);
        rest.remove_prefix(written);
    }
    return true;
}

}  // namespace

InheritedStream InheritedStream::standard_input() { return InheritedStream(0, false); }
InheritedStream InheritedStream::standard_output() { return InheritedStream(1, false); }
InheritedStream InheritedStream::standard_error() { return InheritedStream(2, false); }

Result<InheritedStream> InheritedStream::adopt(std::string_view number) {
    int value = -1;
    const char* end = number.data() + number.size();
    const auto [stop, parsed] = std::from_chars(number.data(), end, value);
    if (number.empty() || parsed != std::errc() || stop != end || value <= 2) return os_error(ERROR_INVALID_HANDLE);
    DWORD flags = 0;
    if (!::GetHandleInformation(handle_of(value), &flags)) return os_error(::GetLastError());
    return InheritedStream(value, true);
}

void InheritedStream::release() {
    if (owned_ && fd_ > 2) ::CloseHandle(handle_of(fd_));
    fd_ = -1;
    owned_ = false;
}

Result<size_t> InheritedStream::read_some(std::span<char> buffer) {
    const HANDLE handle = handle_of(fd_);
    if (!usable(handle)) return os_error(ERROR_INVALID_HANDLE);
    DWORD received = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    if (::ReadFile(handle, buffer.data(), chunk, &received, nullptr)) return static_cast<size_t>(received);
    const DWORD code = ::GetLastError();
    // The writer closed its end of the pipe: the end of the stream.
    if (code == ERROR_BROKEN_PIPE) return size_t{0};
    return os_error(code);
}

Result<void> InheritedStream::write_all(std::string_view bytes) {
    const HANDLE handle = handle_of(fd_);
    if (!usable(handle)) return os_error(ERROR_INVALID_HANDLE);
    auto console = write_console(handle, bytes);
    if (!console) return std::move(console).take_error();
    if (*console) return {};
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return os_error(::GetLastError());
        // A write that takes nothing would loop forever.
        if (written == 0) return os_error(ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
    return {};
}

bool InheritedStream::is_terminal() const {
    DWORD mode = 0;
    const HANDLE handle = handle_of(fd_);
    return usable(handle) && ::GetConsoleMode(handle, &mode);
}

// A pipe whose reader has closed refuses writes with one of these two.
bool InheritedStream::is_reader_gone(const Error& error) {
    return error.message == os_error_text(static_cast<int>(ERROR_BROKEN_PIPE)) ||
           error.message == os_error_text(static_cast<int>(ERROR_NO_DATA));
}

}  // namespace norvex::sys
