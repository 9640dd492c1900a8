// The daemon started by hand from a console (the "daemon" subcommand with _MFT_DAEMON set, standard output
// and error on the console's screen): it leaves the console before it serves, so that the console's events
// no longer reach it and what it writes to the console it left is dropped. Windows only: a POSIX daemon
// leaves its terminal through the session its launcher starts it in.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/transport.hpp"
#include "program_support.hpp"
#include "quelmar-search/launcher.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_console.hpp"
#include "support/wine.hpp"
#include "sys/process.hpp"

namespace norvex::quelmar {
namespace {

using namespace std::chrono_literals;
using norvex::testing::ControlEvent;
using norvex::testing::ScratchDir;
using norvex::testing::TestConsole;

// Generous: only a daemon that hangs ever takes this long.
constexpr auto kLimit = 60s;

bool daemon_answers() { return transport::pipe_roundtrip("STATUS\n", transport::kInteractive).has_value(); }

TEST(DaemonConsole, a_daemon_started_from_a_console_leaves_it_and_serves_through_its_events_until_stop) {
    testing::OwnPipeName pipe;
    ScratchDir dir;
    dir.write("vol/readme.txt", "r");
    ASSERT_TRUE(sys::create_directories(dir / "journal"));
    const std::string volume = norvex::testing::on_drive_c(dir / "vol");
    test::ScopedEnv env;
    env.set("_MFT_TEST_CACHE_ROOT", dir / "cache");
    env.set("_MFT_TEST_JOURNAL_DIR", dir / "journal");
    env.set("_MFT_TEST_DAEMON_ROOTS", volume);
    env.set("_MFT_DAEMON", "1");
    auto opened = TestConsole::open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::unique_ptr<TestConsole> console = std::move(*opened);

    auto daemon = console->start({QUELMAR_SEARCH_PATH, "daemon", "-r", volume});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    // The daemon writes its lines to the console it has left by now: they are dropped, and it serves.
    ASSERT_TRUE(wait_for_daemon_ready(nullptr, kLimit).ok()) << "exit code " << daemon->exit_code().value_or(0);

    const std::vector<uint32_t> attached = console->process_ids();
    const auto is_attached = [&attached](uint32_t id) { return std::ranges::find(attached, id) != attached.end(); };
    EXPECT_TRUE(is_attached(sys::current_process_id()));
    EXPECT_FALSE(is_attached(daemon->id())) << "the daemon is still on the console";

    std::vector<ControlEvent> events{ControlEvent::ctrl_c};
    // Wine's server answers a Ctrl+Break event as not implemented.
    if (!norvex::testing::running_under_wine()) events.push_back(ControlEvent::ctrl_break);
    for (const ControlEvent event : events) {
        const auto sent = console->send(event);
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_TRUE(daemon_answers()) << "a console event stopped the daemon";
    }

    // The console goes with its last process; the daemon's closing lines go to a console that is gone.
    console.reset();
    EXPECT_TRUE(daemon_answers());
    ASSERT_TRUE(transport::pipe_roundtrip("STOP\n", transport::kInteractive).has_value());
    ASSERT_TRUE(daemon->ended_within(kLimit));
    EXPECT_EQ(daemon->exit_code(), 0u);
}

}  // namespace
}  // namespace norvex::quelmar

#endif
