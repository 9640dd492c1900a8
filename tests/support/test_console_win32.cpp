/*
 * Gives the test process a console of its own, runs programs attached to it and raises control
 * events there. open() swaps the current console for a new one and installs a handler that
 * swallows events; start() launches a program whose output goes to that console; send() raises an
 * event and waits until this process's own handler has seen it. The handler and send() meet in
 * g_received, a single handle for the whole process that open() stores and the destructor closes.
 */
#include "support/test_console.hpp"

#include <windows.h>

#include <atomic>

#include "sys/command_line.hpp"

namespace norvex::testing {
namespace {

// Set by the console's handler for each event received; auto-reset, so each send waits for its own.
std::atomic<HANDLE> g_received{nullptr};

// The system calls this on a thread of its own, hence the atomic handle. TRUE marks the event as
// handled; otherwise the default handler would end the test process.
BOOL WINAPI swallow_event(DWORD) {
    if (const HANDLE received = g_received.load(); received != nullptr) ::SetEvent(received);
    return TRUE;
}

Error last_error(const char* call) { return make_error(std::string(call) + " failed: " + std::to_string(::GetLastError())); }

std::wstring wide(const std::string& text) {
    // This call only measures. The length is passed explicitly, so no terminator is counted; empty
    // text gives 0 and an empty result.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// An inheritable handle to a device of the console ("CONOUT$") or to the null device.
HANDLE open_inheritable(const wchar_t* name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
}

}  // namespace

Result<std::unique_ptr<TestConsole>> TestConsole::open() {
    ::FreeConsole();
    // A process can have only one console, so this fails unless the old one was released first.
    if (!::AllocConsole()) return last_error("AllocConsole");
    const HANDLE received = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (received == nullptr) {
        ::FreeConsole();
        return last_error("CreateEventW");
    }
    // Stored before the handler is installed, so the handler finds the event from its first call.
    g_received.store(received);
    ::SetConsoleCtrlHandler(swallow_event, TRUE);
    return std::unique_ptr<TestConsole>(new TestConsole());
}

TestConsole::~TestConsole() {
    ::FreeConsole();
    ::SetConsoleCtrlHandler(swallow_event, FALSE);
    ::CloseHandle(g_received.exchange(nullptr));
}

Result<WatchedProcess> TestConsole::start(const std::vector<std::string>& argv) const {
    const std::optional<std::string> command_line = sys::windows_command_line(argv);
    if (!command_line) return make_error("no command line for " + argv.front());
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring command = wide(*command_line);
    const HANDLE input = open_inheritable(L"NUL");
    const HANDLE screen = open_inheritable(L"CONOUT$");
    if (input == INVALID_HANDLE_VALUE || screen == INVALID_HANDLE_VALUE) {
        // Read before the CloseHandle calls, which may overwrite the last error.
        const Error error = last_error("CreateFileW");
        if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
        if (screen != INVALID_HANDLE_VALUE) ::CloseHandle(screen);
        return error;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process{};
    // With no application name, the program is taken from the start of the command line. TRUE lets
    // the child inherit the handles named in startup.
    const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                          nullptr, nullptr, &startup, &process);
    const Error failure = started ? Error{} : last_error("CreateProcessW");
    ::CloseHandle(input);
    ::CloseHandle(screen);
    if (!started) return failure;
    // Opened while the start's own handle still pins the id to this process.
    auto watched = WatchedProcess::open(process.dwProcessId);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return watched;
}

std::vector<uint32_t> TestConsole::process_ids() const {
    std::vector<DWORD> ids(16);
    for (;;) {
        const DWORD count = ::GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
        // A count above the buffer's size means that nothing was stored: with 20 processes and
        // room for 16 it returns 20, and the loop asks again with room for 20. On failure the
        // count is 0 and the list empty.
        if (count <= ids.size()) return std::vector<uint32_t>(ids.begin(), ids.begin() + count);
        ids.resize(count);
    }
}

Result<void> TestConsole::send(ControlEvent event) {
    const DWORD code = event == ControlEvent::ctrl_c ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    // Group 0 addresses every process that shares the console, this one included.
    if (!::GenerateConsoleCtrlEvent(code, 0)) return last_error("GenerateConsoleCtrlEvent");
    // Shows only that this process's handler ran; other processes may still be handling their
    // event.
    if (::WaitForSingleObject(g_received.load(), 60'000) != WAIT_OBJECT_0) {
        return make_error("the console's own process did not receive the event");
    }
    return {};
}

}  // namespace norvex::testing
