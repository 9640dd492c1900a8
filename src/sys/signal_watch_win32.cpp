#include "sys/signal_watch.hpp"

#include <windows.h>

#include <atomic>
#include <exception>
#include <thread>

#include "sys/files.hpp"

// Windows has no SIGTERM; what asks a process to end is a console control event (Ctrl+Break, the console
// closing, the system shutting down). The system runs the handler on a thread of its own, which only
// counts the request up on a semaphore; the watcher thread makes the call.
namespace norvex::sys {
namespace {

// The active watch's semaphore, or null, and whether it takes Ctrl+C too. Lock-free, so the handler may
// read them at any moment.
std::atomic<HANDLE> g_requests{nullptr};
std::atomic<bool> g_interrupt_watched{false};

bool is_watched(DWORD event) {
    if (event == CTRL_C_EVENT) return g_interrupt_watched.load();
    return event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_control_event(DWORD event) {
    if (!is_watched(event)) return FALSE;
    const HANDLE requests = g_requests.load();
    if (requests == nullptr) return FALSE;
    ::ReleaseSemaphore(requests, 1, nullptr);
    return TRUE;
}

}  // namespace

struct TerminationSignalWatch::State {
    HANDLE requests = nullptr;  // one count per event received
    HANDLE stop = nullptr;      // set when the watch is dropped
    std::thread watcher;
};

Result<std::unique_ptr<TerminationSignalWatch>> TerminationSignalWatch::start(std::function<void()> on_signal,
                                                                              WatchedSignals watched) {
    auto state = std::make_unique<State>();
    state->requests = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto fail = [&](DWORD code) -> Error {
        if (state->requests != nullptr) ::CloseHandle(state->requests);
        if (state->stop != nullptr) ::CloseHandle(state->stop);
        return make_error(os_error_text(static_cast<int>(code)));
    };
    if (state->requests == nullptr || state->stop == nullptr) return fail(::GetLastError());
    HANDLE expected = nullptr;
    if (!g_requests.compare_exchange_strong(expected, state->requests)) return fail(ERROR_BUSY);
    g_interrupt_watched.store(watched == WatchedSignals::termination_and_interrupt);
    try {
        // Answers every request counted before the stop, then ends.
        state->watcher = std::thread([requests = state->requests, stop = state->stop, on_signal = std::move(on_signal)] {
            const HANDLE waits[2] = {requests, stop};
            while (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) on_signal();
            while (::WaitForSingleObject(requests, 0) == WAIT_OBJECT_0) on_signal();
        });
    } catch (const std::exception&) {
        g_requests.store(nullptr);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!::SetConsoleCtrlHandler(on_control_event, TRUE)) {
        const DWORD code = ::GetLastError();
        g_requests.store(nullptr);
        ::SetEvent(state->stop);
        state->watcher.join();
        return fail(code);
    }
    return std::unique_ptr<TerminationSignalWatch>(new TerminationSignalWatch(std::move(state)));
}

TerminationSignalWatch::TerminationSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminationSignalWatch::~TerminationSignalWatch() {
    ::SetConsoleCtrlHandler(on_control_event, FALSE);
    g_requests.store(nullptr);
    ::SetEvent(state_->stop);
    state_->watcher.join();
    ::CloseHandle(state_->requests);
    ::CloseHandle(state_->stop);
}

}  // namespace norvex::sys
