#include "daemon/serve.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.hpp"
#include "daemon/connection.hpp"
#include "daemon/daemon_log.hpp"
#include "daemon/requests.hpp"
#include "daemon/roots.hpp"
#include "daemon/state.hpp"
#include "daemon/volume_loading.hpp"
#include "daemon/volume_worker.hpp"
#include "protocol/daemon_ids.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/file_change_scratch.hpp"
#include "sys/console_detach.hpp"
#include "sys/drive_path.hpp"
#include "sys/local_socket.hpp"
#include "sys/process.hpp"
#include "sys/signal_watch.hpp"
#include "sys/test_pipe_suffix.hpp"
#include "sys/thread.hpp"
#include "sys/user_directory.hpp"

namespace norvex {
namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// The whole of a reply gets the time a single send had before.
constexpr auto kReplyDeadline = sys::kAcceptedStreamTimeout;

class ConnectionSlots;

// One connection and the slot it takes. The slot is given back when the last holder lets go (the
// connection thread's body however it ends, also when the thread could not be made), before the stream
// closes.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, sys::AcceptedStream accepted)
        : accepted_(std::move(accepted)), slots_(std::move(slots)) {}
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    sys::AcceptedStream& accepted() { return accepted_; }
    // The request line is complete: from now on the connection is not closed to make room. False when it
    // was closed for that already.
    bool request_line_read();

private:
    friend class ConnectionSlots;
    sys::AcceptedStream accepted_;
    std::shared_ptr<ConnectionSlots> slots_;
    std::list<ConnectionSlot*>::iterator waiting_;
    bool in_waiting_ = false;
    bool closed_for_room_ = false;
};

// At most kMaxConnectionThreads connections at once. When every slot is taken, the connection that has
// waited longest without a complete request line is closed to make room, so clients that send nothing
// (or only blank lines) cannot keep a real request out; a new connection is refused only when every slot
// holds a request being answered.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // The new connection's slot; nothing when it is refused, which closes it.
    std::shared_ptr<ConnectionSlot> take(sys::AcceptedStream accepted) {
        std::unique_lock lock(mutex_);
        if (taken_ == kMaxConnectionThreads) {
            if (waiting_.empty()) return nullptr;
            ConnectionSlot* oldest = waiting_.front();
            stop_waiting(*oldest);
            oldest->closed_for_room_ = true;
            oldest->accepted_.stream.interrupt();
            // Its thread ends at once now that every read fails.
            freed_.wait(lock, [this] { return taken_ < kMaxConnectionThreads; });
        }
        ++taken_;
        auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), std::move(accepted));
        slot->waiting_ = waiting_.insert(waiting_.end(), slot.get());
        slot->in_waiting_ = true;
        return slot;
    }

private:
    friend class ConnectionSlot;

    void stop_waiting(ConnectionSlot& slot) {
        if (!slot.in_waiting_) return;
        waiting_.erase(slot.waiting_);
        slot.in_waiting_ = false;
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    ptrdiff_t taken_ = 0;
    std::list<ConnectionSlot*> waiting_;  // no complete request line yet, the longest waiting first
};

ConnectionSlot::~ConnectionSlot() {
    {
        std::lock_guard lock(slots_->mutex_);
        slots_->stop_waiting(*this);
        --slots_->taken_;
    }
    slots_->freed_.notify_one();
}

bool ConnectionSlot::request_line_read() {
    std::lock_guard lock(slots_->mutex_);
    slots_->stop_waiting(*this);
    return !closed_for_room_;
}

class StreamConnection final : public ClientConnection {
public:
    StreamConnection(ConnectionSlot& slot, std::chrono::steady_clock::time_point accepted_at)
        : slot_(slot), reader_(slot.accepted().stream, sys::kMaxRequestLine, accepted_at + sys::kRequestLineDeadline) {}

    std::optional<std::string> read_line() override {
        auto line = reader_.next_line();
        if (!line) return std::nullopt;
        if (!is_blank_line(*line) && !slot_.request_line_read()) return std::nullopt;
        return std::move(*line);
    }
    // The reply's writes share one deadline from the first, so a client that reads slowly or not at all
    // gives its connection back in bounded time however long the reply is.
    bool write(std::string_view bytes) override {
        if (!reply_deadline_) reply_deadline_ = std::chrono::steady_clock::now() + kReplyDeadline;
        return slot_.accepted().stream.write_all_by(bytes, *reply_deadline_).ok();
    }

private:
    ConnectionSlot& slot_;
    sys::LineReader reader_;
    std::optional<std::chrono::steady_clock::time_point> reply_deadline_;
};

void serve_connection(const DaemonContext& context, ConnectionSlot& slot,
                      std::chrono::steady_clock::time_point accepted_at) {
    if (auto admitted = sys::admit_peer(slot.accepted()); !admitted) {
        log_err("拒绝 Named Pipe 客户端: " + admitted.error());
        return;
    }
    StreamConnection connection(slot, accepted_at);
    handle_client_request(context, connection);
}

// Hands every connection to a thread of its own until "STOP" wakes the loop.
void run_accept_loop(sys::LocalListener& listener, const DaemonContext& context) {
    auto slots = std::make_shared<ConnectionSlots>();
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) {
            log_err("CreateNamedPipeW 失败: " + accepted.error());
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        if (!*accepted || context.stop_flag->load()) return;
        const auto accepted_at = std::chrono::steady_clock::now();
        std::shared_ptr<ConnectionSlot> slot = slots->take(std::move(**accepted));
        if (!slot) continue;
        // A thread that cannot be made drops its connection, which closes it; the daemon goes on.
        (void)sys::start_detached_thread([context, slot, accepted_at] { serve_connection(context, *slot, accepted_at); });
    }
}

struct PreparedDaemon {
    std::shared_ptr<DaemonState> state;
    std::vector<VolumeWorkerJob> jobs;  // what the volume workers are given, in volume order
};

// Without LOCALAPPDATA the stores lie in the user's own directory, which must be made private before any
// store is created below it.
Result<void> make_private_store_base() {
    if (sys::env_var("LOCALAPPDATA")) return {};
    auto made = sys::make_user_directory();
    if (!made) return std::move(made).take_error();
    return {};
}

// Reserves the build scratch, picks the roots, loads their volumes and builds the shared state with the
// workers' jobs. Nothing when no volume could be loaded; the reason is on standard error then.
std::optional<PreparedDaemon> prepare_daemon(std::string_view root) {
    reserve_scratch_for_build();
    if (auto base = make_private_store_base(); !base) {
        log_err("创建 daemon 存储目录失败: " + base.error());
        return std::nullopt;
    }
    const std::vector<std::string> roots =
        select_daemon_roots(sys::env_var("_MFT_TEST_DAEMON_ROOTS"), root,
                            [] { return sys::logical_drive_roots(sys::logical_drive_mask()); });
    std::vector<SnapshotVolume> volumes = load_daemon_volumes(roots);
    if (volumes.empty()) {
        log_err("没有可用的 Windows 卷可供 daemon 索引");
        return std::nullopt;
    }
    auto state = std::make_shared<DaemonState>();
    for (const SnapshotVolume& volume : volumes) state->writer_locks[volume.root] = std::make_shared<VolumeWriterMutex>();
    PreparedDaemon prepared{state, {}};
    WriteGuard snapshot(state->snapshot);
    snapshot->index_revision = new_revision_id();
    snapshot->last_successful_update_at_unix_ms = now_unix_ms_text();
    state->instance_id = new_daemon_id("d-");
    snapshot->volumes = std::move(volumes);
    prepared.jobs = prepare_worker_jobs(snapshot->volumes);
    return prepared;
}

// A stop asked for by a termination signal (SIGTERM, SIGINT): set the flag, as "STOP" does, and wake the
// accept loop once there is one. The wake stays set, so a listener attached after the signal ends at once.
class SignalledStop {
public:
    explicit SignalledStop(std::shared_ptr<StopFlag> stop_flag) : stop_flag_(std::move(stop_flag)) {}

    void request() {
        stop_flag_->store(true);
        std::lock_guard lock(mutex_);
        if (wake_) wake_->wake();
    }
    void attach(const sys::AcceptWake& wake) {
        std::lock_guard lock(mutex_);
        wake_ = wake;
        if (stop_flag_->load()) wake_->wake();
    }

private:
    std::shared_ptr<StopFlag> stop_flag_;
    std::mutex mutex_;
    std::optional<sys::AcceptWake> wake_;
};

// How serving ended.
enum class ServeEnd : uint8_t {
    stopped,           // after "STOP", a signal, or another daemon of ours or root's holding the name
    name_taken,        // an entry of another user holds the socket's name
    security_failed,   // the endpoint's security could not be built
};

// Serves the pipe name until a stop.
ServeEnd listen_and_serve(const std::shared_ptr<DaemonState>& state, const std::shared_ptr<StopFlag>& stop_flag,
                          SignalledStop& signalled) {
    const std::string pipe_name = daemon_pipe_name();
    log_out("监听管道: " + pipe_name);
    log_out("守护进程已就绪。使用 'quelmar-search stop' 停止。");
    auto listener = sys::LocalListener::bind(pipe_name);
    if (!listener) {
        const sys::ListenError& error = listener.error();
        if (error.kind == sys::ListenFailure::security) {
            log_err("Named Pipe 安全初始化失败: " + error.message);
            return ServeEnd::security_failed;
        }
        stop_flag->store(true);
        if (error.kind == sys::ListenFailure::foreign_owner) {
            log_err("创建首个 Named Pipe instance 失败: " + error.message);
            return ServeEnd::name_taken;
        }
        log_err("创建首个 Named Pipe instance 失败，可能已有同名 endpoint: " + error.message);
        return ServeEnd::stopped;
    }
    signalled.attach(listener->wake_handle());
    const DaemonContext context{state, stop_flag, [wake = listener->wake_handle()] { wake.wake(); }};
    run_accept_loop(*listener, context);
    return ServeEnd::stopped;
}

}  // namespace

int serve_daemon(std::string_view root) {
    // A daemon started by hand from a console must not end with it, nor keep a window open for itself; "STOP"
    // and the termination signals remain its ways to stop.
    sys::detach_from_console();
    // Its standard output may be a pipe whose reader is gone; a log line must not end the daemon.
    sys::ignore_broken_pipes();
    // The log holds the launcher's record, which ends in "\n"; the daemon's lines end the same way.
    sys::write_standard_streams_as_given();
    if (auto checked = sys::check_test_pipe_suffix(); !checked) {
        log_err("拒绝以测试配置在正式管道上启动 daemon: " + checked.error());
        return 1;
    }
    auto stop_flag = std::make_shared<StopFlag>(false);
    SignalledStop signalled(stop_flag);
    auto signal_watch = sys::TerminationSignalWatch::start([&signalled] { signalled.request(); },
                                                           sys::WatchedSignals::termination_and_interrupt);
    if (!signal_watch) log_err("无法接管终止信号: " + signal_watch.error());
    std::optional<PreparedDaemon> prepared = prepare_daemon(root);
    if (!prepared) return 1;
    VolumeWorkers workers = start_volume_workers(prepared->state, std::move(prepared->jobs), stop_flag);
    const ServeEnd end = stop_flag->load() ? ServeEnd::stopped : listen_and_serve(prepared->state, stop_flag, signalled);
    if (end == ServeEnd::security_failed) return 1;
    workers.join();
    log_out("daemon 已停止。");
    return end == ServeEnd::name_taken ? 1 : 0;
}

}  // namespace norvex
