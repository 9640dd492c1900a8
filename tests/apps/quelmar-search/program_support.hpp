// What the quelmar-search suites share: a console that keeps what the program writes, a scripted daemon
// listening at the test pipe name of its own suffix, and made-up backends.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/daemon_paths.hpp"
#include "quelmar-search/backends.hpp"
#include "quelmar-search/console.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_server.hpp"
#include "support/test_db.hpp"
#include "sys/process.hpp"

namespace norvex::quelmar::testing {

class RecordingConsole final : public Console {
public:
    void out(std::string_view text) override { out_ += text; }
    void err(std::string_view text) override { err_ += text; }
    bool out_is_terminal() const override { return terminal; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    bool terminal = false;

private:
    std::string out_;
    std::string err_;
};

// Points the daemon pipe name at a suffix of the test's own for its lifetime: nothing listens there
// unless a ScriptedDaemon does.
class OwnPipeName {
public:
    OwnPipeName() {
        static std::atomic<uint32_t> counter{0};
        suffix_ = "cli-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter.fetch_add(1));
        env_.set("_MFT_TEST_PIPE_SUFFIX", suffix_);
    }
    const std::string& suffix() const { return suffix_; }

private:
    std::string suffix_;
    test::ScopedEnv env_;
};

// A daemon that answers the connections in turn with the given replies (nothing: silent and open).
class ScriptedDaemon {
public:
    explicit ScriptedDaemon(std::vector<std::optional<std::string>> replies)
        : server_(daemon_pipe_name(), std::move(replies)) {}
    explicit ScriptedDaemon(const std::string& reply) : ScriptedDaemon(std::vector<std::optional<std::string>>{reply}) {}
    std::vector<std::string> requests() const { return server_.requests(); }

private:
    OwnPipeName name_;
    norvex::testing::ScriptedServer server_;
};

// A scanner that hands out db, or fails with error when db is null; it remembers the drive it was given.
struct FakeScanner {
    std::shared_ptr<MftDatabase> db;
    std::string error = "CreateFileW failed (run as Administrator?)";
    std::shared_ptr<std::vector<char>> drives = std::make_shared<std::vector<char>>();

    Result<std::shared_ptr<const MftDatabase>> operator()(char drive) const {
        drives->push_back(drive);
        if (!db) return make_error(error);
        return std::shared_ptr<const MftDatabase>(db);
    }
};

inline Backends backends_with(VolumeScanner scanner, TreeWalker walker = {}) {
    return Backends{std::move(scanner), std::move(walker)};
}

}  // namespace norvex::quelmar::testing
