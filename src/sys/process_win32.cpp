#include "sys/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

uint32_t current_process_id() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::optional<std::string> env_var(const char* name) {
    auto wide_name = to_wide(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(0);
        const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        // 0 is also the length of an empty value; only the error tells an absent variable apart.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return to_utf8(value);
        }
        value.resize(length);
    }
}

std::string temp_directory() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return "C:\\Windows\\Temp";
    std::wstring_view path(buffer, length);
    // GetTempPathW ends with a separator; a drive root keeps it.
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
    return to_utf8(path);
}

Result<bool, ElevationQueryError> process_is_elevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return ElevationQueryError{ElevationQueryError::Step::open_token, os_error_text(static_cast<int>(::GetLastError()))};
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    const DWORD code = ::GetLastError();
    ::CloseHandle(token);
    if (!read) return ElevationQueryError{ElevationQueryError::Step::read_elevation, os_error_text(static_cast<int>(code))};
    return elevation.TokenIsElevated != 0;
}

bool console_window_visible() {
    HWND window = ::GetConsoleWindow();
    return window != nullptr && ::IsWindowVisible(window);
}

void trim_heap() {
    // The heap-optimization request of Windows 8.1 and later, which mingw-w64's headers do not declare:
    // information class 3 with a version-1 record.
    struct {
        DWORD version = 1;
        DWORD flags = 0;
    } information;
    ::HeapSetInformation(nullptr, static_cast<HEAP_INFORMATION_CLASS>(3), &information, sizeof information);
}

void ignore_broken_pipes() {}

void write_standard_streams_as_given() {
    std::fflush(stdout);
    std::fflush(stderr);
    // A stream the process was started without has no descriptor, and the C library rejects it.
    for (std::FILE* stream : {stdout, stderr}) {
        if (const int fd = ::_fileno(stream); fd >= 0) ::_setmode(fd, _O_BINARY);
    }
}

}  // namespace norvex::sys
