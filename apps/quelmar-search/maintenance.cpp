/*
 * Carries out the maintenance subcommands and prints their results in Chinese. Stop, status and
 * refresh each send one request and work on the reply lines; when no lines come back, they say so
 * and still return 0. Scan and bench get the volume's index from a scanner passed in and return 1
 * when it reports an error. Bench then walks the directory tree under a time limit and sets the
 * two speeds against each other, both worked out by whole_rate.
 */
#include "quelmar-search/maintenance.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/progress.hpp"
#include "client/daemon_exchange.hpp"
#include "protocol/ipc.hpp"
#include "quelmar-search/console_search.hpp"

namespace norvex::quelmar {
namespace {

constexpr uint64_t kBenchProgressInterval = 500'000;
const std::string kRule = std::string(60, '=') + "\n";

// The first reply of kind Wanted; an "ERR" line that comes before it is written to standard error after
// error_prefix instead, and ends the search.
template <class Wanted>
std::optional<Wanted> wanted_reply(const std::vector<std::string>& lines, const char* error_prefix, Console& console) {
    auto reply = daemon_client::first_reply_of<Wanted, Response::Err>(lines);
    if (!reply) return std::nullopt;
    if (auto* err = std::get_if<Response::Err>(&reply->message)) {
        console.err(error_prefix + err->message + "\n");
        return std::nullopt;
    }
    // The reply holds either Wanted or Err, and Err has returned above, so this get cannot throw.
    return std::get<Wanted>(std::move(reply->message));
}

// The three count lines that "status" and "scan" share.
std::string count_lines(uint64_t total, uint64_t files, uint64_t dirs) {
    return format_text("  总条目数:  %14s\n", format_count(total).c_str()) +
           format_text("  文件数:    %14s\n", format_count(files).c_str()) +
           format_text("  目录数:    %14s\n", format_count(dirs).c_str());
}

}  // namespace

uint64_t whole_rate(uint64_t count, double seconds) {
    const double rate = static_cast<double>(count) / seconds;
    // Written as a negation so that NaN, which 0 / 0.0 gives, also ends here; "rate <= 0.0" would
    // let it through to the cast.
    if (!(rate > 0.0)) return 0;
    // The bound is 2^64, the first double past the range. UINT64_MAX itself has no exact double,
    // so the test is >= against the next power of two. An infinite rate is caught here too, while
    // 5 / 2.0 = 2.5 passes on and becomes 2.
    if (rate >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(rate);
}

int stop_command(Console& console) {
    auto lines = daemon_client::exchange(Request{Request::Stop{}}, kConsoleLimits);
    if (!lines) {
        console.err("守护进程未在运行。\n");
        return 0;
    }
    // Without an Ok among the replies, only the sending of the request is reported, not that the
    // daemon has stopped.
    console.out(daemon_client::first_reply_of<Response::Ok>(*lines) ? "守护进程已停止。\n" : "停止请求已发送。\n");
    return 0;
}

int status_command(Console& console) {
    auto lines = daemon_client::exchange(Request{Request::Status{}}, kConsoleLimits);
    if (!lines) {
        // No reply does not prove that no daemon runs: when there is a reason the daemon's name is
        // taken, that is shown instead of the hint to start one.
        if (auto taken = transport::daemon_name_taken_reason()) {
            console.out("守护进程状态: 无法使用，" + *taken + "\n");
        } else {
            console.out("守护进程状态: 未运行\n  提示: 使用 'quelmar-search daemon' 启动\n");
        }
        return 0;
    }
    const auto status = wanted_reply<Response::Status>(*lines, "守护进程错误: ", console);
    // An error reply has already been printed by wanted_reply, and the exit status stays 0.
    if (!status) return 0;
    console.out("守护进程状态: 运行中\n" + count_lines(status->total, status->files, status->dirs) +
                format_text("  枚举耗时:  %13.3f 秒\n", status->elapsed_secs));
    return 0;
}

int refresh_command(Console& console) {
    auto lines = daemon_client::exchange(Request{Request::Refresh{}}, kConsoleRefreshLimits);
    if (!lines) {
        console.err("守护进程未在运行。\n");
        return 0;
    }
    const auto refreshed = wanted_reply<Response::Refreshed>(*lines, "守护进程增量刷新失败: ", console);
    if (!refreshed) return 0;
    console.out("守护进程增量刷新完成\n  已刷新卷: " + std::to_string(refreshed->refreshed_volumes) +
                "\n  失败卷:   " + std::to_string(refreshed->failed_volumes) + "\n  需要提权: " +
                (refreshed->needs_elevation ? "是" : "否") + format_text("\n  耗时:     %.3f 秒\n", refreshed->elapsed_secs));
    return 0;
}

int scan_command(char drive, Console& console, const VolumeScanner& scan_volume) {
    const std::string root = root_text(drive);
    console.out("正在枚举 " + root + " ...\n");
    auto db = scan_volume(drive);
    if (!db) {
        console.err("错误: " + db.error() + "\n");
        return 1;
    }
    // The first star unwraps the result, the second the pointer it holds; the reference is good
    // only while db lives.
    const MftDatabase& volume = **db;
    const double seconds = volume.elapsed_secs();
    std::string text = "\n索引统计 (" + root + "):\n" +
                       count_lines(volume.total_count(), volume.file_count(), volume.dir_count()) +
                       format_text("  耗时:      %13.3f 秒\n", seconds);
    // A zero time would make the quotient infinite and print UINT64_MAX as the speed, so the line
    // is left out.
    if (seconds > 0.0) {
        text += format_text("  速度:      %12s 条/秒\n", format_count(whole_rate(volume.total_count(), seconds)).c_str());
    }
    // Shifting by 20 divides by 1,048,576 and drops the remainder, so a size of 1,048,575 shows as
    // 0.
    text += format_text("  名称内存:  %13s MB\n", std::to_string(volume.names.size() >> 20).c_str());
    text += format_text("  小写内存:  %13s MB\n", std::to_string(volume.names_lower.size() >> 20).c_str());
    console.out(text);
    return 0;
}

int bench_command(char drive, uint64_t timeout_secs, Console& console, const Backends& backends) {
    const std::string root = root_text(drive);
    console.out(kRule + "性能基准测试 (" + root + ")\n" + kRule + "\n[索引枚举]\n");
    auto db = backends.scan_volume(drive);
    if (!db) {
        console.err("错误: " + db.error() + "\n");
        return 1;
    }
    const double index_seconds = (*db)->elapsed_secs();
    const uint64_t total = (*db)->total_count();
    const uint64_t index_rate = index_seconds > 0.0 ? whole_rate(total, index_seconds) : 0;
    console.out("  总条目: " + format_count(total) + format_text("  耗时: %.2f 秒  速度: ", index_seconds) +
                format_count(index_rate) + " 条/秒\n\n" + "[目录遍历]（超时 " + std::to_string(timeout_secs) + " 秒）\n");

    const auto start = ProgressClock::now();
    uint64_t count = 0;
    // The callback returns true to go on and false to end the walk. Entries that cannot be read
    // are passed over without being counted.
    backends.walk_tree(root, [&](bool readable) {
        if (!readable) return true;
        ++count;
        if (count % kBenchProgressInterval == 0) console.out("  进度: " + format_count(count) + " 条...\n");
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(ProgressClock::now() - start).count();
        // The elapsed time is cut to whole seconds, so with a limit of 30 the walk goes on at 29.9
        // s and ends at the first readable entry from 30 s on. A limit of 0 ends it at the first
        // readable entry, already counted.
        if (static_cast<uint64_t>(whole_seconds) < timeout_secs) return true;
        console.out("  超时（" + std::to_string(timeout_secs) + "s），已遍历 " + format_count(count) + " 条\n");
        return false;
    });
    const double walk_seconds = seconds_since(start);
    const uint64_t walk_rate = walk_seconds > 0.0 ? whole_rate(count, walk_seconds) : 0;
    std::string text = "  速度: " + format_count(walk_rate) + " 条/秒\n\n[结论]\n";
    // A walk that counted nothing, or less than one entry a second, has rate 0 and gets no ratio,
    // which would divide by zero. Rates of 1,200,000 and 40,000 give 30.0x.
    if (walk_rate != 0) {
        text += format_text("  索引枚举速度是目录遍历的 %.1fx\n", static_cast<double>(index_rate) / static_cast<double>(walk_rate));
    }
    console.out(text + kRule);
    return 0;
}

}  // namespace norvex::quelmar
