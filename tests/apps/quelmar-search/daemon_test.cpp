// The built program as the daemon: started with _MFT_DAEMON over a test volume in a scratch directory, at
// a pipe name of the test's own, asked through the command line and through the socket itself.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_support.hpp"
#include "protocol/daemon_paths.hpp"
#include "store/generation.hpp"
#include "support/background_program.hpp"
#include "support/child_process.hpp"
#include "support/program_run.hpp"
#include "support/signal_takers.hpp"
#include "support/scratch_dir.hpp"
#include "volume/journal_changes.hpp"
#include "sys/local_socket.hpp"

namespace norvex::quelmar {
namespace {

using namespace std::chrono_literals;
using norvex::testing::BackgroundProgram;
using norvex::testing::ProgramRun;
using norvex::testing::ScratchDir;

// Generous: only a daemon that hangs ever waits this long.
constexpr auto kLimit = 60s;
// The closing line feed is part of the text, so a search for it does not match a line that is only
// half written.
constexpr std::string_view kReadyLine = "守护进程已就绪。使用 'quelmar-search stop' 停止。\n";

// The reply lines a raw client gets for `bytes`, up to the daemon's end of the stream.
std::string exchange(std::string_view bytes) {
    // Each failure comes back as text in place of a reply, so a failing comparison prints its
    // cause. That matters in the client threads too, where such text simply counts as an
    // incomplete reply.
    auto stream = sys::LocalStream::connect(daemon_pipe_name(), 30s);
    if (!stream) return "connect failed: " + stream.error();
    if (!bytes.empty() && !stream->write_all(bytes)) return "write failed";
    // Closes the sending side alone. The daemon sees that no more requests come, while its reply
    // can still be read.
    if (!stream->shutdown_write()) return "shutdown failed";
    std::string reply;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto n = stream->read_some(buffer);
        // A read error ends the loop just as the end of the stream does, and what arrived before
        // it is returned.
        if (!n || *n == 0) return reply;
        reply.append(buffer.data(), *n);
    }
}

// The error_code overload does not throw, and a path that cannot be examined counts as absent.
bool socket_exists() {
    std::error_code ignored;
    return std::filesystem::exists(sys::socket_path_for_pipe_name(daemon_pipe_name()), ignored);
}

// Each test gets its own tree, cache, journal folder and pipe name. A test calls start(), then
// talks to the daemon through cli(), which runs the program as a user would, or exchange(), which
// sends raw bytes. Changes to the volume are scripted with batch(), and eventually() with target()
// waits until the daemon's status shows them.
class DaemonProgram : public ::testing::Test {
protected:
    // The numbers in the tests come from this tree. It has 16 files and 4 folders, counting vol
    // itself, which gives the 20 entries in the STATUS replies. Six file names contain "report",
    // one of them with a line feed in it.
    void SetUp() override {
        for (const char* dir : {"vol/docs/deep", "vol/empty dir", "journal", "cache"})
            std::filesystem::create_directories(scratch / dir);
        for (const char* file : {"report.txt", "report 1.txt", "line\nbreak report.txt", "notes.md", "a.bin",
                                 "docs/report-a.txt", "docs/report-b.txt", "docs/plan.doc", "docs/deep/report-c.txt",
                                 "docs/deep/x.log", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin", "g.bin"})
            scratch.write(std::string("vol/") + file, "x");
        env.set("_MFT_DAEMON", "1");
        env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache");
        env.set("_MFT_TEST_JOURNAL_DIR", scratch / "journal");
        // Cleared so that the --root argument decides what is served; a value here takes
        // precedence over it.
        env.set("_MFT_TEST_DAEMON_ROOTS", std::nullopt);
    }

    // The stop request goes to the pipe name, not to a certain process, so it reaches whichever
    // daemon listens there. All are asked to stop before the first wait begins.
    void TearDown() override {
        for (auto& daemon : daemons)
            if (daemon->running()) exchange("STOP\n");
        // Also collects daemons that have already ended, so that none is left using the scratch
        // directory when it is removed.
        for (auto& daemon : daemons) daemon->wait_for_exit(kLimit);
    }

    // Starts the daemon over `root` and waits until it serves or ends; its standard output so far.
    std::string start(const std::string& root, const std::string& name = "daemon") {
        // The output files carry the given name, which lets a test start several daemons and still
        // read each one's lines apart.
        daemons.push_back(std::make_unique<BackgroundProgram>(
            std::vector<std::string>{QUELMAR_SEARCH_PATH, "--root", root, "daemon"}, out_path(name), err_path(name)));
        EXPECT_TRUE(daemons.back()->started());
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        std::string out;
        // A daemon that fails to start ends this loop by exiting, without using up the limit. The
        // output is read before that check, so its last lines can be absent from what start()
        // returns; tests of closing lines read the file again after wait_for_exit().
        while (std::chrono::steady_clock::now() < deadline) {
            out = read(out_path(name));
            if (out.find(kReadyLine) != std::string::npos || !daemons.back()->running()) break;
            std::this_thread::sleep_for(10ms);
        }
        // The ready lines come before the socket is bound and listening: a client connecting at once can
        // be refused, so the tests start once a connection is taken.
        while (std::chrono::steady_clock::now() < deadline && daemons.back()->running() &&
               !sys::LocalStream::connect(daemon_pipe_name(), 1s))
            std::this_thread::sleep_for(10ms);
        return out;
    }

    std::string out_path(const std::string& name) const { return scratch / (name + ".out"); }
    std::string err_path(const std::string& name) const { return scratch / (name + ".err"); }
    static std::string read(const std::string& path) {
        auto text = sys::read_file(path);
        return text ? *text : std::string();
    }

    // The fixture sets _MFT_DAEMON for the daemons, and a client that inherited it would become a
    // daemon itself. It is removed just for this run. The environment belongs to the whole
    // process, so this is called from the test's own thread; the client threads in the parallel
    // tests use exchange() instead.
    ProgramRun cli(std::vector<std::string> args) {
        ScratchDir dir;
        args.insert(args.begin(), QUELMAR_SEARCH_PATH);
        test::ScopedEnv client_env;
        client_env.set("_MFT_DAEMON", std::nullopt);
        return norvex::testing::run_collecting_streams(dir, args);
    }

    // One scripted journal record below the walk's root, whose number is 1.
    struct Record {
        // Identifies a file across records and batches: a rename or a delete refers to the number
        // under which the file was created. The tests count from 100 upwards.
        uint64_t frn;
        std::string name;
        // A rename takes two records with the same number, the old name first and the new name
        // after it.
        uint32_t reason;
    };

    // The batch at cursor `from`, renamed into place whole so the daemon never reads half of it.
    void batch(int64_t from, int64_t next, const std::vector<Record>& records) {
        // The file's name is the cursor at which the daemon looks for it, and next_usn is where it
        // goes on. batch(10, 20, ...) writes 10.json; once it is applied, the status shows
        // durableNextUsn as "20" and the daemon looks for 20.json.
        nlohmann::json list = nlohmann::json::array();
        for (const Record& r : records)
            list.push_back({{"frn", r.frn}, {"parent_frn", 1}, {"name", r.name}, {"reason", r.reason}, {"is_dir", false}});
        const std::string path = scratch / ("journal/" + std::to_string(from) + ".json");
        // Written within the journal folder itself, so the rename stays on one file system and
        // replaces the name in a single step. The temporary name does not match a cursor.
        scratch.write("journal/batch.tmp", nlohmann::json{{"next_usn", next}, {"records", list}}.dump());
        std::filesystem::rename(scratch / "journal/batch.tmp", path);
    }

    // The volume's entry in STATUS_V2, or null when the reply does not parse.
    static nlohmann::json target() {
        // Parsing with exceptions turned off gives a discarded value for bad text, for which
        // contains() is false, so a broken reply ends as null here instead of as an exception.
        // Polling callers then simply try again.
        const std::string reply = exchange("STATUS_V2 1\n");
        const std::string prefix = "STATUS_V2 1 ";
        if (!reply.starts_with(prefix)) return nullptr;
        const auto document = nlohmann::json::parse(reply.substr(prefix.size()), nullptr, false);
        if (!document.contains("targets") || document["targets"].empty()) return nullptr;
        return document["targets"][0];
    }

    // Asking value() of anything but an object throws, so the null from target() is sorted out
    // first. Cursors and revisions are JSON strings, which is why callers compare with "10" and
    // not with 10.
    static bool target_has(const std::string& key, const std::string& value) {
        const auto t = target();
        return t.is_object() && t.value(key, "") == value;
    }

    // Polls until `done` holds; false only when a daemon hangs or never gets there.
    static bool eventually(const std::function<bool()>& done) {
        // The limit matters on failure alone: a condition that holds is noticed within about 20
        // ms.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // 20,000 files named "file<N>.dat" in 20 folders: a reply to "file" far larger than a socket buffer.
    void add_many_files() {
        // Has to run before start(), because the daemon takes the tree in when it starts. Together
        // with the fixture's own tree this makes 20016 files and 24 folders, 20040 entries in all.
        for (int d = 0; d < 20; ++d) {
            const std::string dir = scratch / ("vol/many" + std::to_string(d));
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 1000; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".dat");
        }
    }

    static bool watching() { return target_has("freshnessPhase", "watching"); }

    // Looks for the complete line, path and line feed, so a longer name that contains this one
    // does not count. It fits files directly below the root, which is where scripted records put
    // theirs.
    bool finds(const std::string& name) {
        return cli({"-d", "C", name}).out.find(root + "\\" + name + "\n") != std::string::npos;
    }

    // The order of these members matters. root is computed from scratch and so comes after it, and
    // the daemons come last so that they are destroyed before the environment, the pipe name and
    // the files they use.
    ScratchDir scratch;
    testing::OwnPipeName pipe;
    test::ScopedEnv env;
    const std::string root = norvex::testing::on_drive_c(scratch / "vol");
    std::vector<std::unique_ptr<BackgroundProgram>> daemons;
};

// Walks through the whole life of one daemon, first through the command line and then with raw
// requests, whose replies the command line would otherwise reshape.
TEST_F(DaemonProgram, serves_searches_and_status_then_stops_on_request) {
    const std::string out = start(root);
    EXPECT_NE(out.find("监听管道: " + daemon_pipe_name() + "\n" + std::string(kReadyLine)), std::string::npos) << out;
    EXPECT_TRUE(socket_exists());

    const ProgramRun text = cli({"-d", "C", "report"});
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_NE(text.out.find(root + "\\report 1.txt\n"), std::string::npos) << text.out;
    // A line feed in a name cannot end the reply line early.
    EXPECT_NE(text.out.find(root + "\\line\xEF\xBF\xBD" "break report.txt\n"), std::string::npos) << text.out;
    // The summary has to be the entire error output, as the expression is anchored at both ends.
    EXPECT_TRUE(std::regex_search(text.err, std::regex("^找到 6 个结果，耗时 [0-9]+\\.[0-9]{2} ms  \\[daemon\\]\n$")))
        << text.err;

    // "/" is accepted as a drive and reaches the same volume as C. The limit cuts the list to 2
    // but not the total, which stays at 6.
    const ProgramRun json = cli({"-d", "/", "--json", "-n", "2", "report"});
    EXPECT_EQ(json.exit_status, 0);
    const auto document = nlohmann::json::parse(json.out, nullptr, false);
    EXPECT_EQ(document.value("source", ""), "daemon") << json.out;
    EXPECT_EQ(document.value("shown", 0), 2) << json.out;
    EXPECT_EQ(document.value("total_found", 0), 6) << json.out;
    // A limit of 0 is a valid way to count: no path is printed and the total is still found. The
    // drive letter is given in lower case here.
    const ProgramRun none = cli({"-d", "c", "-n", "0", "report"});
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("找到 6 个结果"), std::string::npos) << none.err;

    // Exactly three RESULT lines are allowed, since a name cannot carry a line feed into the
    // reply, and the DONE line still reports all 6 matches.
    EXPECT_TRUE(std::regex_match(exchange("SEARCH C 3 report\n"),
                                 std::regex("(RESULT C:[^\n]*report[^\n]*\n){3}DONE 6 [0-9]+\\.[0-9]{2}\n")));
    // A drive the daemon does not serve gets an empty result and no ERR line.
    EXPECT_TRUE(std::regex_match(exchange("SEARCH Z 3 report\n"), std::regex("DONE 0 [0-9]+\\.[0-9]{2}\n")));
    // Entries, files and folders in that order, 20 = 16 + 4, then the seconds the walk took.
    EXPECT_TRUE(std::regex_match(exchange("STATUS\n"), std::regex("STATUS 20 16 4 [0-9]+\\.[0-9]{3}\n")));
    const std::string v2 = exchange("STATUS_V2 1\n");
    for (const std::string part : {"\"lifecycle\":\"ready\"", "\"id\":\"volume-C\"", "\"activeGenerationId\":\"g-",
                                   "\"durableNextUsn\":\"0\"", "\"daemonInstanceId\":\"d-"})
        EXPECT_NE(v2.find(part), std::string::npos) << part << "\n" << v2;
    // The volume's worker may already have moved it from initializing to watching.
    EXPECT_TRUE(std::regex_search(v2, std::regex("\"freshnessPhase\":\"(initializing|watching)\"")) &&
                std::regex_search(v2, std::regex("\"phase\":\"(initializing|watching)\"")))
        << v2;
    EXPECT_EQ(exchange("PING\n"), "ERR unknown request: PING\n");

    const ProgramRun stop = cli({"stop"});
    EXPECT_EQ(stop.out, "守护进程已停止。\n");
    // The process must have ended before its last output line and the missing socket can be
    // checked.
    EXPECT_EQ(daemons[0]->wait_for_exit(kLimit), 0);
    EXPECT_TRUE(read(out_path("daemon")).ends_with("daemon 已停止。\n"));
    EXPECT_FALSE(socket_exists());
}

// The daemons share a pipe name, and the one that comes second must give way without disturbing
// the other.
TEST_F(DaemonProgram, a_second_daemon_at_the_same_name_stops_and_leaves_the_first_serving) {
    start(root);
    // A cache of its own keeps the second daemon from colliding with the first over stored files,
    // so the taken name is what stops it.
    env.set("_MFT_TEST_CACHE_ROOT", scratch / "cache2");
    // It prints its ready line before it finds the name taken, so its output is read once it has ended.
    start(root, "second");
    // Finding the name taken counts as an orderly end: status 0 and the usual closing line, with
    // the reason on the error stream.
    EXPECT_EQ(daemons[1]->wait_for_exit(kLimit), 0);
    const std::string out = read(out_path("second"));
    EXPECT_TRUE(out.ends_with("daemon 已停止。\n")) << out;
    EXPECT_NE(read(err_path("second")).find("创建首个 Named Pipe instance 失败，可能已有同名 endpoint: "), std::string::npos)
        << read(err_path("second"));
    // The first daemon still answers, so the second did not remove or replace its socket on the
    // way out.
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 ")) << exchange("STATUS\n");
}

// The drive part "1:" is not a letter, so the root is refused before any walk. It was the sole
// root, and a daemon with nothing to serve ends with status 1 instead of listening with an empty
// index.
TEST_F(DaemonProgram, without_a_loadable_root_it_ends_with_status_1) {
    start("1:\\x");
    EXPECT_EQ(daemons[0]->wait_for_exit(kLimit), 1);
    EXPECT_EQ(read(err_path("daemon")), "1:\\x 索引失败: 无效 Windows 卷根: 1:\\x\n没有可用的 Windows 卷可供 daemon 索引\n");
    EXPECT_FALSE(socket_exists());
}

TEST_F(DaemonProgram, a_link_at_the_former_store_base_in_the_temporary_directory_is_never_used) {
    // Without LOCALAPPDATA the temporary directory might serve as a base, so TMPDIR is pointed at
    // a folder where a link named norvex already waits.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("TMPDIR", scratch / "tmp");
    std::filesystem::create_directories(scratch / "tmp");
    std::filesystem::create_directories(scratch / "elsewhere");
    std::filesystem::create_directory_symlink(scratch / "elsewhere", scratch / "tmp/norvex");
    start(root);
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 ")) << read(err_path("daemon"));
    // Anything written through the link would show up here. The daemon serves and the folder is
    // still empty.
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "elsewhere"));
}

// Both rounds use the same pipe name, so the second one also shows that the first daemon left
// nothing behind that blocks a new start.
TEST_F(DaemonProgram, termination_and_interrupt_signals_stop_it_as_a_stop_request_does) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        const std::string name = "signalled-" + std::to_string(signal_number);
        start(root, name);
#ifdef __linux__
        // The watch's own thread alone: another one may never act on the signal.
        EXPECT_EQ(norvex::testing::threads_taking_signal(daemons.back()->pid(), signal_number), 1) << name;
#endif
        daemons.back()->send_signal(signal_number);
        EXPECT_EQ(daemons.back()->wait_for_exit(kLimit), 0) << name;
        EXPECT_TRUE(read(out_path(name)).ends_with("daemon 已停止。\n")) << read(out_path(name));
        EXPECT_FALSE(socket_exists()) << name;
        // The lock that guards the name has to go along with the socket.
        EXPECT_FALSE(std::filesystem::exists(sys::listener_lock_path(daemon_pipe_name()))) << name;
    }
}

TEST_F(DaemonProgram, a_test_variable_beside_an_invalid_pipe_suffix_refuses_to_start) {
    for (const char* variable : {"_MFT_TEST_CACHE_ROOT", "_MFT_TEST_JOURNAL_DIR"}) {
        // Each round first clears both variables the fixture has set and then sets one, so the
        // message must name exactly that one. The suffix is invalid because of its dot. The values
        // return to the fixture's at the end of the round.
        test::ScopedEnv case_env;
        case_env.set("_MFT_TEST_CACHE_ROOT", std::nullopt);
        case_env.set("_MFT_TEST_JOURNAL_DIR", std::nullopt);
        case_env.set(variable, scratch / "cache");
        case_env.set("_MFT_TEST_PIPE_SUFFIX", "not.valid");
        const std::string name = std::string("invalid-suffix") + variable;
        start(root, name);
        EXPECT_EQ(daemons.back()->wait_for_exit(kLimit), 1) << variable;
        EXPECT_EQ(read(err_path(name)), "拒绝以测试配置在正式管道上启动 daemon: " + std::string(variable) +
                                            " 已设置，但 _MFT_TEST_PIPE_SUFFIX 无效（需 1 到 64 个 ASCII 字母、数字、'_' 或 '-'）: "
                                            "\"not.valid\"\n");
        // The refusal comes before the ready lines, so nothing at all was printed.
        EXPECT_EQ(read(out_path(name)), "");
    }
}

// Another local user takes, before the daemon starts, every name it could take in the shared temporary
// directory: the daemon's former lock beside the socket and its former fallback store base.
TEST_F(DaemonProgram, names_another_user_takes_in_the_temporary_directory_do_not_stop_a_start) {
    if (!norvex::testing::running_as_root()) GTEST_SKIP() << "only root can act as another user";
    const std::string tmp = scratch / "tmp";
    std::filesystem::create_directories(tmp);
    // Set up as shared temporary directories usually are: everyone may create entries, and the
    // sticky bit keeps users from removing those of others.
    std::filesystem::permissions(tmp, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // The other user needs the execute bit on the scratch directory to reach tmp inside it, but
    // gets no right to list it.
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                     std::filesystem::perms::group_exec);
    const std::string former_lock = sys::socket_path_for_pipe_name(daemon_pipe_name()) + ".lock";
    // The child reports through its exit status: 3 when it could not change user, 1 when one of
    // the names could not be taken, 0 when both are. Without the 0 the rest of the test would
    // prove nothing.
    EXPECT_EQ(norvex::testing::run_in_child([&] {
                  if (!norvex::testing::become_user(65534)) norvex::testing::end_child_now(3);
                  std::error_code failed;
                  std::filesystem::create_directory(tmp + "/norvex", failed);
                  std::ofstream(former_lock) << "";
                  // Opening a stream does not report a failure by itself, so the file's existence
                  // is checked.
                  norvex::testing::end_child_now(failed || !std::filesystem::exists(former_lock) ? 1 : 0);
              }),
              0);
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("TMPDIR", tmp);
    start(root);
    EXPECT_TRUE(daemons[0]->running()) << read(err_path("daemon"));
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 ")) << read(err_path("daemon"));
    std::filesystem::remove(former_lock);
}

// Another local user holds the socket's own name, the one name that must stay where it is.
TEST_F(DaemonProgram, a_socket_name_another_user_holds_is_named_by_the_daemon_and_its_clients) {
    if (!norvex::testing::running_as_root()) GTEST_SKIP() << "only root can act as another user";
    const std::string socket = sys::socket_path_for_pipe_name(daemon_pipe_name());
    // The squatter's listener ends with its process and leaves its socket behind.
    EXPECT_EQ(norvex::testing::run_in_child([] {
                  if (!norvex::testing::become_user(65534)) norvex::testing::end_child_now(3);
                  norvex::testing::end_child_now(sys::LocalListener::bind(daemon_pipe_name()) ? 0 : 1);
              }),
              0);
    // The same words are expected in three places: the daemon's own error, the status command and
    // the notice before a search. Each reader learns which path is held and by which user id.
    const std::string taken = socket + " 已被其他用户 (uid 65534) 占用";
    start(root);
    // Unlike a name held by another daemon of the same user, which ends with status 0, this one is
    // a failure.
    EXPECT_EQ(daemons[0]->wait_for_exit(kLimit), 1);
    EXPECT_NE(read(err_path("daemon")).find("创建首个 Named Pipe instance 失败: " + taken + "\n"), std::string::npos)
        << read(err_path("daemon"));
    EXPECT_EQ(cli({"status"}).out, "守护进程状态: 无法使用，" + taken + "\n");
    // The search does not give up; it says why the daemon cannot be used and goes on to walk the
    // drive directly.
    EXPECT_TRUE(cli({"-d", "C", "report"}).err.starts_with("daemon 无法使用: " + taken + "，正在直接枚举 C:\\ ...\n"));
    std::filesystem::remove(socket);
}

// The list names the same folder twice and then a second folder on drive C. The first entry is
// served, the second is refused as the same root, and the third because its drive's index store is
// already in use by the first.
TEST_F(DaemonProgram, serves_a_repeated_root_once) {
    env.set("_MFT_TEST_DAEMON_ROOTS", root + ";" + root + ";" + norvex::testing::on_drive_c(scratch / "journal"));
    // The argument has no effect here, since the variable's list takes precedence over --root.
    start("ignored");
    const std::string err = read(err_path("daemon"));
    EXPECT_NE(err.find(root + " 索引失败: same root as the earlier root " + root + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" 索引失败: the earlier root " + root + " already uses its index store "), std::string::npos) << err;
    // 20 entries and not 40: the repeated root was not added a second time.
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 ")) << exchange("STATUS\n");
}

// 50 clients with 10 rounds each must bring 500 complete pairs of replies.
TEST_F(DaemonProgram, parallel_clients_all_get_complete_replies) {
    start(root);
    constexpr int kClients = 50;
    constexpr int kRounds = 10;
    std::atomic<int> complete{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string search = exchange("SEARCH / 100 report\n");
                const std::string status = exchange("STATUS_V2 1\n");
                // A complete search reply has 7 line feeds, 6 for the results and 1 for the DONE
                // line. A connection error returned as text fails these tests as well.
                if (std::count(search.begin(), search.end(), '\n') == 7 && search.find("\nDONE 6 ") != std::string::npos &&
                    status.starts_with("STATUS_V2 1 {") && status.ends_with("}\n"))
                    complete.fetch_add(1);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(complete.load(), kClients * kRounds);
}

TEST_F(DaemonProgram, a_client_that_never_reads_its_long_reply_holds_up_nobody) {
    add_many_files();
    start(root);
    auto stalled = sys::LocalStream::connect(daemon_pipe_name(), 30s);
    ASSERT_TRUE(stalled.ok());
    // The limit lies above the 20000 matching files, so it does not shorten the reply.
    ASSERT_TRUE(stalled->write_all("SEARCH C 100000 file\n").ok());
    // The daemon is now blocked writing to the stalled client, which never reads.
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20040 20016 24 ")) << exchange("STATUS\n");
    EXPECT_TRUE(std::regex_match(exchange("SEARCH C 2 report\n"), std::regex("(RESULT [^\n]*\n){2}DONE 6 [0-9.]+\n")));
    EXPECT_TRUE(exchange("STATUS_V2 1\n").starts_with("STATUS_V2 1 {"));
}

// Every bad request here is closed without a reply, not even an ERR line, and the daemon has to
// answer normally after all of them.
TEST_F(DaemonProgram, bad_and_broken_clients_leave_it_serving) {
    start(root);
    // One byte above the longest accepted line, and without a line feed.
    const std::string too_long(sys::kMaxRequestLine + 1, 'x');
    EXPECT_EQ(exchange(too_long), "");
    EXPECT_EQ(exchange(""), "");
    EXPECT_EQ(exchange("SEARCH C 10 \xFF\xFE\n"), "");
    // The word is a known request, but without its line feed it is incomplete, even though the
    // client has closed its sending side.
    EXPECT_EQ(exchange("STATUS"), "");
    {
        // Gone after reading the first result line: the daemon's later writes fail.
        auto client = sys::LocalStream::connect(daemon_pipe_name(), 30s);
        ASSERT_TRUE(client.ok());
        // The connection closes with the end of this block, after at most 16 bytes have been read.
        ASSERT_TRUE(client->write_all("SEARCH C 100000 report\n").ok());
        std::array<char, 16> first{};
        EXPECT_TRUE(client->read_some(first).ok());
    }
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 16 4 "));
    EXPECT_TRUE(daemons[0]->running());
}

TEST_F(DaemonProgram, refuses_a_client_of_another_user) {
    if (!norvex::testing::running_as_root()) GTEST_SKIP() << "only root can run a client as another user";
    start(root);
    const std::string socket = sys::socket_path_for_pipe_name(daemon_pipe_name());
    // The child's exit status tells how far the other user got: 3 for no change of user, 1 for no
    // connection, 2 for a reply or a read error, and 0 for a connection that was closed without a
    // byte.
    const auto connect_as_nobody = [] {
        return norvex::testing::run_in_child([] {
            if (!norvex::testing::become_user(65534)) norvex::testing::end_child_now(3);
            auto stream = sys::LocalStream::connect(daemon_pipe_name(), 30s);
            if (!stream) norvex::testing::end_child_now(1);
            std::array<char, 64> reply{};
            auto n = stream->read_some(reply);
            norvex::testing::end_child_now(n.ok() && *n == 0 ? 0 : 2);
        });
    };
    EXPECT_EQ(connect_as_nobody(), 1);  // the socket's mode keeps it out
    // The file mode is the first barrier and would hide the second. Opening it to everyone lets
    // the client through to the daemon's own check of who is calling.
    std::filesystem::permissions(socket, std::filesystem::perms::all);
    EXPECT_EQ(connect_as_nobody(), 0);  // let in by the widened mode, it gets no byte
    EXPECT_NE(read(err_path("daemon")).find("拒绝 Named Pipe 客户端: 拒绝非预期用户的 Named Pipe 客户端: pid="),
              std::string::npos)
        << read(err_path("daemon"));
    // Refusing a client does not cost the owner the service.
    EXPECT_TRUE(exchange("STATUS\n").starts_with("STATUS 20 16 4 "));
}

// Follows creation, renaming, deletion and an empty batch one after the other. Each batch is
// awaited through the cursor before names are searched, as the status shows the new position once
// the batch is in effect.
TEST_F(DaemonProgram, applies_scripted_batches_while_watching) {
    start(root);
    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "watching"); })) << target();
    EXPECT_EQ(target().value("durableNextUsn", ""), "0");

    batch(0, 10, {{100, "quokka.txt", kReasonFileCreate}, {101, "wombat.txt", kReasonFileCreate}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "10"); })) << target();
    EXPECT_TRUE(finds("quokka.txt"));
    EXPECT_TRUE(finds("wombat.txt"));

    // The two rename records replace quokka by numbat under number 100, and the delete takes away
    // number 101.
    batch(10, 20, {{100, "quokka.txt", kReasonRenameOldName}, {100, "numbat.txt", kReasonRenameNewName},
                   {101, "wombat.txt", kReasonFileDelete}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "20"); })) << target();
    EXPECT_TRUE(finds("numbat.txt"));
    EXPECT_FALSE(finds("quokka.txt"));
    EXPECT_FALSE(finds("wombat.txt"));

    // Nothing changed: the cursor moves on, the published index stays the same.
    const std::string revision = target().value("indexRevision", "");
    // Two missing revisions would compare equal further down, so an empty one must be ruled out
    // here.
    EXPECT_FALSE(revision.empty());
    batch(20, 30, {});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "30"); })) << target();
    EXPECT_EQ(target().value("indexRevision", ""), revision);
    EXPECT_EQ(target().value("freshnessPhase", ""), "watching");
}

TEST_F(DaemonProgram, a_refresh_leaves_it_applying_later_batches) {
    start(root);
    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "watching"); })) << target();
    batch(0, 10, {{100, "quokka.txt", kReasonFileCreate}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "10"); })) << target();

    const ProgramRun refresh = cli({"refresh"});
    EXPECT_EQ(refresh.exit_status, 0);
    // One volume is reported as refreshed, the single one this daemon serves.
    EXPECT_NE(refresh.out.find("已刷新卷: 1\n"), std::string::npos) << refresh.out << refresh.err;

    // Starts at 10, so it is picked up only if the cursor has survived the refresh.
    batch(10, 20, {{101, "wombat.txt", kReasonFileCreate}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "20"); })) << target();
    EXPECT_TRUE(finds("wombat.txt"));
    // No such file exists in the folder; the name came from the journal alone, and the refresh
    // must not lose it.
    EXPECT_TRUE(finds("quokka.txt"));
}

TEST_F(DaemonProgram, a_restart_after_stop_still_finds_every_name) {
    start(root);
    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "watching"); })) << target();
    // The two batches follow on from each other, so one wait for cursor 20 covers both. The rename
    // refers to a file that the batch before it created.
    batch(0, 10, {{100, "quokka.txt", kReasonFileCreate}, {101, "wombat.txt", kReasonFileCreate}});
    batch(10, 20, {{101, "wombat.txt", kReasonRenameOldName}, {101, "numbat.txt", kReasonRenameNewName}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "20"); })) << target();

    EXPECT_EQ(cli({"stop"}).out, "守护进程已停止。\n");
    EXPECT_EQ(daemons[0]->wait_for_exit(kLimit), 0);

    start(root, "restarted");
    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "watching"); })) << target();
    // quokka and numbat were known from the journal alone and must come from what the first daemon
    // stored, whereas report and notes are also on disk.
    for (const char* name : {"quokka.txt", "numbat.txt", "report.txt", "notes.md"}) EXPECT_TRUE(finds(name)) << name;
    EXPECT_FALSE(finds("wombat.txt"));
    // The position was stored along with the names, so the daemon continues at 20 although the
    // files for 0 and 10 are still in the journal folder.
    EXPECT_EQ(target().value("durableNextUsn", ""), "20");

    batch(20, 30, {{102, "dingo.txt", kReasonFileCreate}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "30"); })) << target();
    EXPECT_TRUE(finds("dingo.txt"));
}

TEST_F(DaemonProgram, parallel_clients_get_complete_replies_while_batches_apply) {
    start(root);
    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "watching"); })) << target();
    constexpr int kClients = 50;
    constexpr int kBatches = 10;
    std::atomic<bool> applied{false};
    std::atomic<int> broken{0};
    // Exactly six results. The files added meanwhile are named kiwi, so they do not match "report"
    // and the expected reply stays the same throughout.
    const std::regex complete("(RESULT [^\n]*\n){6}DONE 6 [0-9.]+\n");
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // Every client keeps asking until the last batch is published.
            do {
                const std::string search = exchange("SEARCH C 100 report\n");
                if (!std::regex_match(search, complete)) broken.fetch_add(1);
            } while (!applied.load());
        });
    }
    // Round 3, for example, goes from cursor 30 to 40 and creates kiwi3.dat under number 103.
    for (int b = 0; b < kBatches; ++b) {
        batch(b * 10, b * 10 + 10, {{static_cast<uint64_t>(100 + b), "kiwi" + std::to_string(b) + ".dat", kReasonFileCreate}});
        // A check that does not leave the test: returning while the client threads still run would
        // end the whole process when their objects are destroyed.
        EXPECT_TRUE(eventually([b] { return target_has("durableNextUsn", std::to_string(b * 10 + 10)); })) << target();
    }
    // Set after the last wait, whether or not it succeeded, so the clients finish and can be
    // joined. Since they test it at the end of their loop, each has asked at least once.
    applied.store(true);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_TRUE(finds("kiwi" + std::to_string(kBatches - 1) + ".dat"));
}

TEST_F(DaemonProgram, a_client_stalled_mid_search_does_not_hold_back_a_batch) {
    add_many_files();
    start(root);
    ASSERT_TRUE(eventually(watching)) << target();
    auto stalled = sys::LocalStream::connect(daemon_pipe_name(), 30s);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(stalled->write_all("SEARCH C 100000 file\n").ok());
    // Its first bytes show the search done and the reply under way; the rest fills the socket and stays there.
    std::array<char, 4096> buffer{};
    auto first = stalled->read_some(buffer);
    // One read is enough to know that the search has run. The client then stops reading, which
    // leaves most of the reply waiting in the daemon.
    ASSERT_TRUE(first.ok() && *first > 0);
    std::string reply(buffer.data(), *first);

    batch(0, 10, {{100, "quokka.txt", kReasonFileCreate}});
    // The new name has to be found while the other reply is still held up, so a reply in progress
    // must not block the index from changing.
    EXPECT_TRUE(eventually([this] { return finds("quokka.txt"); })) << target();
    EXPECT_EQ(target().value("durableNextUsn", ""), "10");

    // The stalled reply is still whole once its client reads on: the results from before the batch.
    ASSERT_TRUE(stalled->shutdown_write().ok());
    // Appends to the bytes read at the start, so the checks below see the reply from its first
    // line.
    for (;;) {
        auto n = stalled->read_some(buffer);
        if (!n || *n == 0) break;
        reply.append(buffer.data(), *n);
    }
    // 20000 result lines and the DONE line.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 20001);
    const size_t done = reply.rfind("\nDONE ");
    ASSERT_NE(done, std::string::npos);
    EXPECT_TRUE(std::regex_match(reply.substr(done + 1), std::regex("DONE 20000 [0-9.]+\n"))) << reply.substr(done);
}

TEST_F(DaemonProgram, a_batch_that_does_not_move_the_cursor_starts_a_rebuild_a_folder_root_cannot_finish) {
    // The delay holds the rebuild after it has shown catching-up, long enough to be seen.
    env.set("_MFT_TEST_REBUILD_DELAY_ROOT", root);
    // Three seconds against a poll every 20 ms leaves ample time to see the phase in between.
    env.set("_MFT_TEST_REBUILD_DELAY_MS", "3000");
    start(root);
    ASSERT_TRUE(eventually(watching)) << target();
    batch(0, 10, {{100, "quokka.txt", kReasonFileCreate}});
    ASSERT_TRUE(eventually([] { return target_has("durableNextUsn", "10"); })) << target();

    // Its next position is the one it starts from, so applying it would leave the daemon at the
    // same file forever. It is treated as a gap in the journal instead.
    batch(10, 10, {{101, "wombat.txt", kReasonFileCreate}});
    const auto rebuilding = [] {
        const auto t = target();
        return t.value("freshnessPhase", "") == "catching-up" && t.contains("reason") &&
               t["reason"].value("code", "") == "journal-gap";
    };
    ASSERT_TRUE(eventually(rebuilding)) << target();
    EXPECT_EQ(target()["reason"].value("message", ""), "scripted journal cursor 没有前进") << target();
    // Searches keep working on the old index while the rebuild is pending.
    EXPECT_TRUE(finds("quokka.txt"));

    ASSERT_TRUE(eventually([] { return target_has("freshnessPhase", "degraded"); })) << target();
    // Taken once, so the checks below look at one and the same state.
    const auto degraded = target();
    ASSERT_TRUE(degraded.contains("reason")) << degraded;
    // The rebuild a folder root cannot have leaves the cause that asked for it as the reason.
    EXPECT_EQ(degraded["reason"].value("message", ""), "scripted journal cursor 没有前进");
    // The stuck batch has no effect at all: the cursor keeps its last good position and wombat,
    // the name it carried, stays unknown.
    EXPECT_EQ(degraded.value("durableNextUsn", ""), "10");
    EXPECT_TRUE(finds("quokka.txt"));
    EXPECT_FALSE(finds("wombat.txt"));
}

// Compaction may change how the index is stored, but not what it contains. The generation has to
// change while revision, cursor and search results stay as the batch left them.
TEST_F(DaemonProgram, a_batch_of_fifty_thousand_creates_is_compacted_into_a_new_generation) {
    start(root);
    ASSERT_TRUE(eventually(watching)) << target();
    const auto before = target();
    const std::string generation = before.value("activeGenerationId", "");
    ASSERT_FALSE(generation.empty()) << before;

    std::vector<Record> creates;
    // Numbers 100 to 50099, all in a single batch.
    for (uint64_t i = 0; i < 50'000; ++i) creates.push_back({100 + i, "bulk" + std::to_string(i) + ".dat", kReasonFileCreate});
    batch(0, 10, creates);
    // Every state with the batch's position carries the batch's revision, before the compaction and after.
    std::string revision;
    // Keeps the first revision seen at position 10, which may date from before or after the
    // compaction; either must equal the final one.
    ASSERT_TRUE(eventually([&revision] {
        const auto t = target();
        if (t.value("durableNextUsn", "") == "10" && revision.empty()) revision = t.value("indexRevision", "");
        return !revision.empty();
    })) << target();
    // The old generation is the default value, so a reply without the member reads as unchanged
    // and the wait goes on.
    ASSERT_TRUE(eventually([&generation] {
        const auto t = target();
        return t.value("activeGenerationId", generation) != generation && t.value("freshnessPhase", "") == "watching";
    })) << target();

    const auto after = target();
    EXPECT_NE(revision, before.value("indexRevision", ""));
    EXPECT_EQ(after.value("indexRevision", ""), revision) << after;
    EXPECT_EQ(after.value("durableNextUsn", ""), "10") << after;
    EXPECT_FALSE(after.contains("reason")) << after;
    const GenerationStore store(daemon_volume_cache_path('C').string());
    // The log of changes is empty once they are part of the new generation.
    EXPECT_EQ(std::filesystem::file_size(store.dir() + "/overlay.wal"), 0u);
    // The first and the last file of the batch, to show that neither end was lost.
    EXPECT_TRUE(finds("bulk0.dat"));
    EXPECT_TRUE(finds("bulk49999.dat"));
}

}  // namespace
}  // namespace norvex::quelmar

#endif
