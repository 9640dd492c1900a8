// What the daemon suites share: volumes over small in-memory databases, a daemon state holding them, and
// a client connection that reads a scripted request and keeps the reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/connection.hpp"
#include "daemon/requests.hpp"
#include "daemon/state.hpp"
#include "support/test_db.hpp"

namespace norvex::testing {

// The record number of a volume's root directory.
inline constexpr uint64_t kRootFrn = 5;

// A healthy volume whose root directory holds files with the given names.
inline SnapshotVolume volume_with_files(std::string root, char drive, const std::vector<std::string>& names) {
    std::vector<TestEntry> entries;
    for (size_t i = 0; i < names.size(); ++i) entries.push_back({100 + i, kRootFrn, names[i], false});
    return VolumeState::make(std::move(root), drive, make_db(entries, '\\'), std::nullopt, std::nullopt);
}

inline std::shared_ptr<DaemonState> daemon_state_with(std::vector<SnapshotVolume> volumes) {
    auto state = std::make_shared<DaemonState>();
    state->instance_id = "d-test";
    WriteGuard snapshot(state->snapshot);
    snapshot->volumes = std::move(volumes);
    snapshot->index_revision = "r-test";
    snapshot->last_successful_update_at_unix_ms = "1700000000000";
    return state;
}

// Serves `input` line by line; a last line without LF reads as a failed read, as on a real stream.
class ScriptedConnection final : public ClientConnection {
public:
    explicit ScriptedConnection(std::string input) : input_(std::move(input)) {}

    std::optional<std::string> read_line() override {
        ++reads_;
        const size_t end = input_.find('\n', pos_);
        if (end == std::string::npos) return std::nullopt;
        std::string line = input_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
    }
    bool write(std::string_view bytes) override {
        if (fail_writes_after_ && written_lines_ >= *fail_writes_after_) return false;
        if (before_first_write_ && written_lines_ == 0) before_first_write_();
        output_ += bytes;
        ++written_lines_;
        return true;
    }

    // Writes after the first `lines` fail, as when the client goes away.
    void fail_writes_after(size_t lines) { fail_writes_after_ = lines; }
    // Runs once, when the reply's first bytes are written.
    void before_first_write(std::function<void()> action) { before_first_write_ = std::move(action); }
    const std::string& output() const { return output_; }
    size_t reads() const { return reads_; }

private:
    std::string input_;
    size_t pos_ = 0;
    size_t reads_ = 0;
    std::string output_;
    size_t written_lines_ = 0;
    std::optional<size_t> fail_writes_after_;
    std::function<void()> before_first_write_;
};

// A daemon context over state whose wake-up only counts.
struct TestDaemon {
    explicit TestDaemon(std::vector<SnapshotVolume> volumes)
        : context{daemon_state_with(std::move(volumes)), std::make_shared<StopFlag>(false),
                  [this] { wakes.fetch_add(1); }} {}

    // The reply to the request bytes.
    std::string answer(const std::string& request) {
        ScriptedConnection connection(request);
        handle_client_request(context, connection);
        return connection.output();
    }

    std::atomic<int> wakes{0};
    DaemonContext context;
};

}  // namespace norvex::testing
