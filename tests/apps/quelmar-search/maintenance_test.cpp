/*
 * Runs the stop, status, refresh, scan and bench commands in process and compares their return
 * status and console text with expected values. The three daemon commands share run_daemon_cases,
 * which sets up a scripted daemon or a pipe name nobody listens on, runs the command and then
 * checks both streams and the request sent. Scan and bench mostly get a fake scanner and a fake
 * walker, so entry counts and scan times are fixed and just the walk's own time is real. The last
 * test runs walk_tree over a real scratch directory with one injected listing failure.
 */
#include "quelmar-search/maintenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "program_support.hpp"
#include "support/output_pattern.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "sys/fault.hpp"

namespace norvex::quelmar {
namespace {

using testing::FakeScanner;
using testing::OwnPipeName;
using testing::RecordingConsole;
using testing::ScriptedDaemon;

// Holds its own line feed so that it can be joined into whole expected output; a test that
// compares split lines has to cut it back to 60 characters.
const std::string kRule = std::string(60, '=') + "\n";

// An empty reply differs from no reply: with "" a daemon is there and answers nothing usable, with
// nullopt there is no daemon to connect to.
struct DaemonCase {
    const char* name;
    std::function<int(Console&)> command;
    std::optional<std::string> reply;  // nothing: no daemon listens
    std::string out;
    std::string err;
};

// Status 0 is expected in every case, also when the daemon answers with an error or is not
// running; the cases differ just in the text and the stream it goes to.
void run_daemon_cases(const std::vector<DaemonCase>& cases, const std::string& request) {
    for (const DaemonCase& c : cases) {
        // Just one of the two is set, because ScriptedDaemon brings its own OwnPipeName. Both are
        // declared before the command runs and live to the end of the iteration, so the pipe name
        // in the environment holds while the command looks for the daemon.
        std::optional<OwnPipeName> nobody_listens;
        std::optional<ScriptedDaemon> daemon;
        if (c.reply) {
            daemon.emplace(*c.reply);
        } else {
            nobody_listens.emplace();
        }
        RecordingConsole console;
        EXPECT_EQ(c.command(console), 0) << c.name;
        EXPECT_EQ(console.out(), c.out) << c.name;
        EXPECT_EQ(console.err(), c.err) << c.name;
        if (daemon) {
            // A list of exactly one request also proves that the command neither asks twice nor
            // sends anything else.
            EXPECT_EQ(daemon->requests(), std::vector<std::string>{request}) << c.name;
        }
    }
}

TEST(Maintenance, stop_reports_whether_the_daemon_said_ok) {
    // Lines before OK are passed over, so garbage and a RESULT line do not hide the success. A
    // reply that ends without OK, even one with ERR, gives the weaker "request sent" text, still
    // on standard output.
    run_daemon_cases({{"ok", stop_command, "OK\n", "守护进程已停止。\n", ""},
                      {"ok after other lines", stop_command, "garbage\nRESULT x\nOK\n", "守护进程已停止。\n", ""},
                      {"closed without ok", stop_command, "", "停止请求已发送。\n", ""},
                      {"error instead", stop_command, "ERR no\n", "停止请求已发送。\n", ""},
                      {"not running", stop_command, std::nullopt, "", "守护进程未在运行。\n"}},
                     "STOP\n");
}

TEST(Maintenance, status_shows_the_daemon_counts) {
    // The reply holds total, files, directories and seconds. Seconds are rounded to three places,
    // 12.3456 to 12.346. The largest count takes 26 characters with its separators, more than the
    // column the other figures line up in, and must still be printed whole.
    run_daemon_cases({{"counts", status_command, "STATUS 1234567 1000000 234567 12.3456\n",
                       "守护进程状态: 运行中\n"
                       "  总条目数:       1,234,567\n"
                       "  文件数:         1,000,000\n"
                       "  目录数:           234,567\n"
                       "  枚举耗时:         12.346 秒\n",
                       ""},
                      {"largest count", status_command, "STATUS 18446744073709551615 0 0 0\n",
                       "守护进程状态: 运行中\n"
                       "  总条目数:  18,446,744,073,709,551,615\n"
                       "  文件数:                 0\n"
                       "  目录数:                 0\n"
                       "  枚举耗时:          0.000 秒\n",
                       ""},
                      {"error", status_command, "ERR 正在启动\n", "", "守护进程错误: 正在启动\n"},
                      {"nothing usable", status_command, "OK\n", "", ""},
                      {"not running", status_command, std::nullopt,
                       "守护进程状态: 未运行\n  提示: 使用 'quelmar-search daemon' 启动\n", ""}},
                     "STATUS\n");
}

TEST(Maintenance, refresh_shows_what_the_daemon_refreshed) {
    // The third number is a flag, 1 for 是 and 0 for 否. Volume counts carry no separators, so 1000
    // stays 1000, unlike the counts of the status command; 0.0004 seconds rounds to 0.000.
    run_daemon_cases({{"needs elevation", refresh_command, "REFRESHED 2 1 1 3.5\n",
                       "守护进程增量刷新完成\n  已刷新卷: 2\n  失败卷:   1\n  需要提权: 是\n  耗时:     3.500 秒\n", ""},
                      {"elevated", refresh_command, "REFRESHED 1000 0 0 0.0004\n",
                       "守护进程增量刷新完成\n  已刷新卷: 1000\n  失败卷:   0\n  需要提权: 否\n  耗时:     0.000 秒\n", ""},
                      {"error", refresh_command, "ERR 卷不可用\n", "", "守护进程增量刷新失败: 卷不可用\n"},
                      {"nothing usable", refresh_command, "", "", ""},
                      {"not running", refresh_command, std::nullopt, "", "守护进程未在运行。\n"}},
                     "REFRESH\n");
}

// The rate is cut to a whole number: 3 / 2.0 = 1.5 gives 1. Zero, negative and infinite times give
// 0. UINT64_MAX becomes 2^64 as a double, one more than a uint64_t holds, so converting the
// quotient back without a limit would be undefined.
TEST(Maintenance, whole_rate_saturates_instead_of_overflowing) {
    // The smallest positive double: 1 divided by it overflows to infinity, which must come out as
    // UINT64_MAX.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const struct {
        uint64_t count;
        double seconds;
        uint64_t rate;
    } cases[] = {{3, 2.0, 1},          {3072, 1.0, 3072},      {0, 0.0, 0},
                 {5, -1.0, 0},         {10, std::numeric_limits<double>::infinity(), 0},
                 {1, tiny, UINT64_MAX}, {UINT64_MAX, 1.0, UINT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(whole_rate(c.count, c.seconds), c.rate) << c.count << " / " << c.seconds;
}

// Three entries (two files, one directory) built in `seconds`, with name arenas of the given sizes.
std::shared_ptr<MftDatabase> volume_of(double seconds, size_t names_bytes = 0, size_t lower_bytes = 0) {
    auto db = norvex::testing::make_db({{5, 5, "dir", true}, {6, 5, "a.txt", false}, {7, 5, "b.txt", false}}, '\\');
    db->elapsed_secs_ = seconds;
    // A size of 0 leaves the arena as make_db filled it; for these short names the scan then
    // prints 0 MB.
    if (names_bytes) db->names.resize(names_bytes);
    if (lower_bytes) db->names_lower.resize(lower_bytes);
    return db;
}

TEST(Maintenance, scan_prints_the_volume_statistics) {
    const std::string head = "正在枚举 D:\\ ...\n\n索引统计 (D:\\):\n"
                             "  总条目数:               3\n"
                             "  文件数:                 2\n"
                             "  目录数:                 1\n";
    // Arena sizes are whole mebibytes rounded down: 1048575 bytes show as 0 MB, 1048576 as 1 MB.
    // In the second case 1/1024 second is exact in binary, so 3 entries give exactly 3 * 1024 =
    // 3,072 per second, while the time itself prints as 0.001.
    const struct {
        const char* name;
        std::shared_ptr<MftDatabase> db;
        std::string tail;
    } cases[] = {
        {"no time, no speed line; arenas just below and at a mebibyte", volume_of(0.0, 1048575, 1048576),
         "  耗时:              0.000 秒\n"
         "  名称内存:              0 MB\n"
         "  小写内存:              1 MB\n"},
        {"speed with separators", volume_of(1.0 / 1024, 5 << 20),
         "  耗时:              0.001 秒\n"
         "  速度:             3,072 条/秒\n"
         "  名称内存:              5 MB\n"
         "  小写内存:              0 MB\n"},
    };
    for (const auto& c : cases) {
        RecordingConsole console;
        // The scanner keeps its drive list behind a shared pointer, so the list can be read here
        // even if the command works on a copy.
        FakeScanner scanner{c.db};
        EXPECT_EQ(scan_command('D', console, scanner), 0) << c.name;
        EXPECT_EQ(console.out(), head + c.tail) << c.name;
        EXPECT_EQ(console.err(), "") << c.name;
        EXPECT_EQ(*scanner.drives, std::vector<char>{'D'});
    }
}

TEST(Maintenance, scan_and_bench_end_with_status_1_when_the_volume_cannot_be_read) {
    RecordingConsole scan;
    // This uses the real scanner, so the message depends on the system and just its prefix and
    // line end are checked. The test relies on volume C being unreadable to the process that runs
    // it.
    EXPECT_EQ(scan_command('C', scan, system_backends().scan_volume), 1);
    EXPECT_EQ(scan.out(), "正在枚举 C:\\ ...\n");
    EXPECT_TRUE(scan.err().starts_with("错误: ") && scan.err().ends_with("\n")) << scan.err();

    RecordingConsole bench;
    // Set if bench goes on to the tree walk; a failed scan has to end the command before that,
    // with the index heading as the last output.
    bool walked = false;
    auto backends = testing::backends_with(FakeScanner{nullptr, "FSCTL_QUERY_USN_JOURNAL failed"},
                                           [&](std::string_view, const auto&) { walked = true; });
    EXPECT_EQ(bench_command('C', 60, bench, backends), 1);
    EXPECT_EQ(bench.out(), kRule + "性能基准测试 (C:\\)\n" + kRule + "\n[索引枚举]\n");
    EXPECT_EQ(bench.err(), "错误: FSCTL_QUERY_USN_JOURNAL failed\n");
    EXPECT_FALSE(walked);
}

// A walker over `items` made-up entries, every `unreadable_every`-th item one that cannot be read;
// it remembers how many items it handed out and the root it was given.
struct FakeWalker {
    uint64_t items = 0;
    // 0 makes every item readable, 1 makes none readable.
    uint64_t unreadable_every = 0;
    // Shared, because the walker is copied into the backends and called there as const; the test
    // reads the results through its own copy.
    std::shared_ptr<uint64_t> handed_out = std::make_shared<uint64_t>(0);
    std::shared_ptr<std::string> root = std::make_shared<std::string>();

    void operator()(std::string_view walked_root, const std::function<bool(bool)>& visit) const {
        *root = walked_root;
        for (uint64_t i = 1; i <= items; ++i) {
            // Counted before visit is asked, so the item at which visit stops the walk is
            // included.
            ++*handed_out;
            if (!visit(unreadable_every == 0 || i % unreadable_every != 0)) return;
        }
    }
};

// Splits at line feeds and drops them. Text after the last line feed is left out, so an unfinished
// last line shows up as a missing line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) lines.push_back(text.substr(start, end - start));
    return lines;
}

// The time limit takes effect only once an entry has been visited, so even a limit of 0 hands out
// one entry. The scan part is fixed: 3 entries in 0.5 seconds are 6 per second.
TEST(Maintenance, bench_with_timeout_0_stops_after_the_first_entry) {
    FakeWalker walker{1000};
    RecordingConsole console;
    EXPECT_EQ(bench_command('E', 0, console, testing::backends_with(FakeScanner{volume_of(0.5)}, walker)), 0);
    EXPECT_EQ(*walker.handed_out, 1u);
    EXPECT_EQ(*walker.root, "E:\\");
    const auto lines = lines_of(console.out());
    ASSERT_EQ(lines.size(), 14u) << console.out();
    const std::string rule = kRule.substr(0, 60);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
              (std::vector<std::string>{rule, "性能基准测试 (E:\\)", rule, "", "[索引枚举]",
                                        "  总条目: 3  耗时: 0.50 秒  速度: 6 条/秒", "", "[目录遍历]（超时 0 秒）",
                                        "  超时（0s），已遍历 1 条"}));
    // The walk is timed by the real clock, so its speed and the ratio below vary from run to run;
    // here the speed just has to be other than 0.
    EXPECT_TRUE(lines[9].starts_with("  速度: ") && lines[9].ends_with(" 条/秒") && lines[9] != "  速度: 0 条/秒") << lines[9];
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], "[结论]");
    EXPECT_TRUE(norvex::testing::matches_output(lines[12], "  索引枚举速度是目录遍历的 *.#x")) << lines[12];
    EXPECT_EQ(lines[13], rule);
    EXPECT_EQ(console.err(), "");
}

TEST(Maintenance, bench_reports_progress_at_multiples_of_500000_counted_entries) {
    // Every seventh item cannot be read and is not counted: 1,000,001 counted entries in all.
    FakeWalker walker{1'166'667, 7};
    // Of 1,166,667 items 166,666 are multiples of 7, which leaves 1,000,001. The 500,000th counted
    // entry is item 583,333, so progress that went by items instead of counted entries would print
    // a different set of lines.
    RecordingConsole console;
    EXPECT_EQ(bench_command('C', 3600, console, testing::backends_with(FakeScanner{volume_of(1.0)}, walker)), 0);
    std::vector<std::string> progress;
    for (const std::string& line : lines_of(console.out())) {
        // Timeout lines are collected too, so a walk cut short would fail the comparison below.
        if (line.find("进度") != std::string::npos || line.find("超时（") != std::string::npos) progress.push_back(line);
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"  进度: 500,000 条...", "  进度: 1,000,000 条..."}));
    EXPECT_EQ(*walker.handed_out, walker.items);
}

// With no readable item the walk counts 0 entries and its rate is 0, which cannot serve as the
// divisor of a ratio. The scan time of 0.0 likewise prints as a speed of 0.
TEST(Maintenance, bench_without_a_walk_rate_leaves_out_the_ratio_line) {
    FakeWalker walker{3, 1};  // nothing readable
    RecordingConsole console;
    EXPECT_EQ(bench_command('C', 60, console, testing::backends_with(FakeScanner{volume_of(0.0)}, walker)), 0);
    EXPECT_TRUE(console.out().ends_with("  总条目: 3  耗时: 0.00 秒  速度: 0 条/秒\n\n[目录遍历]（超时 60 秒）\n"
                                        "  速度: 0 条/秒\n\n[结论]\n" + kRule))
        << console.out();
}

TEST(Maintenance, walk_tree_counts_every_entry_and_skips_what_cannot_be_read) {
    norvex::testing::ScratchDir dir;
    dir.write("a.txt", "a");
    dir.write("sub/b.txt", "b");
    dir.write("sub/deeper/c.txt", "c");
    dir.write("sub/locked/d.txt", "d");
    // Wine cannot make symbolic links; there the walk is checked without one.
    const bool link = !norvex::testing::running_under_wine();
    if (link) std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    // Returning a text makes the operation fail with it, returning nothing lets it proceed. The
    // hook has to stay in scope for all the walks below.
    sys::ScopedFaultHook locked([](const sys::FaultSite& site) -> std::optional<std::string> {
        if (site.op == sys::FileOp::list_directory && site.path.ends_with("locked")) return "Permission denied (os error 13)";
        return std::nullopt;
    });
    auto walk = [](const std::string& root, uint64_t stop_after) {
        std::pair<uint64_t, uint64_t> seen{0, 0};  // readable, unreadable
        walk_tree(root, [&](bool readable) {
            ++(readable ? seen.first : seen.second);
            // Unreadable visits count towards the limit as well, and the visit that reaches it is
            // already counted when the walk is told to stop.
            return seen.first + seen.second < stop_after;
        });
        return seen;
    };
    // The root, a.txt, sub, b.txt, deeper, c.txt, locked, link; locked's contents and the link's target
    // are not walked.
    EXPECT_EQ(walk(dir.path(), UINT64_MAX), (std::pair<uint64_t, uint64_t>{link ? 8 : 7, 1}));
    EXPECT_EQ(walk(dir.path(), 3), (std::pair<uint64_t, uint64_t>{3, 0}));
    // A root that does not exist is reported as a single unreadable visit instead of passing
    // silently as an empty tree.
    EXPECT_EQ(walk(dir / "missing", UINT64_MAX), (std::pair<uint64_t, uint64_t>{0, 1}));
}

}  // namespace
}  // namespace norvex::quelmar
