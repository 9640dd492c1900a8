/*
 * Answers a search from the daemon when the exchange succeeds, and otherwise by scanning the
 * volume in this process. Both routes end in the same two output forms, a JSON document or one
 * path a line, and differ in the source label and the summary. Results go to standard output while
 * notices, summaries and errors go to standard error, so piped results stay free of them.
 */
#include "quelmar-search/console_search.hpp"

#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/daemon_exchange.hpp"
#include "db/search.hpp"
#include "protocol/ipc.hpp"
#include "quelmar-search/terminal_text.hpp"

namespace norvex::quelmar {
namespace {

// Two decimals, halves away from zero.
double round_to_hundredths(double value) { return std::round(value * 100.0) / 100.0; }

// The plain output: one path a line, shown with its control characters written out on a terminal.
std::string path_lines(std::span<const std::string> paths, const Console& console) {
    // Asked once for the whole list; when output is piped or redirected, paths keep their exact
    // bytes for the program reading them.
    const bool terminal = console.out_is_terminal();
    std::string text;
    for (const std::string& path : paths) {
        text += terminal ? visible_controls(path) : path;
        text += '\n';
    }
    return text;
}

void print_daemon_reply(const std::string& term, char drive, bool json, const daemon_client::SearchReply& reply,
                        Console& console) {
    // Errors in the reply do not stop the output: whatever paths came with them are still printed,
    // and console_search still returns 0.
    for (const std::string& message : reply.errors) console.err("daemon 错误: " + message + "\n");
    if (json) {
        console.out(search_document(term, drive, "daemon", reply.paths, reply.total_found, reply.elapsed_ms));
        return;
    }
    console.out(path_lines(reply.paths, console));
    console.err("找到 " + std::to_string(reply.total_found) + format_text(" 个结果，耗时 %.2f ms  [daemon]\n", reply.elapsed_ms));
}

int direct_search(const std::string& term, char drive, uint64_t max, bool json, Console& console,
                  const VolumeScanner& scan_volume) {
    if (!json) {
        // The reason only changes the wording of the notice; the scan goes ahead either way.
        const std::optional<std::string> taken = transport::daemon_name_taken_reason();
        console.err((taken ? "daemon 无法使用: " + *taken : std::string("daemon 未运行")) + "，正在直接枚举 " +
                    root_text(drive) + " ...\n");
    }
    auto db = scan_volume(drive);
    // On failure no JSON document is written even when one was asked for; the caller has to go by
    // the exit status.
    if (!db) {
        console.err("错误: " + db.error() + "\n");
        return 1;
    }
    // The search takes a list of volumes, so the single one is passed as a span of length one over
    // this local.
    const SearchVolume volume{*db, drive, PathStyle::windows};
    auto found = search_files_multi(term, std::span(&volume, 1), max);
    if (!found) {
        console.err("错误: " + found.error() + "\n");
        return 1;
    }
    std::vector<std::string> paths;
    paths.reserve(found->results.size());
    for (SearchResult& result : found->results) paths.push_back(std::move(result.path));
    const double elapsed_ms = found->elapsed_secs * 1000.0;
    if (json) {
        console.out(search_document(term, drive, "direct", paths, found->found, elapsed_ms));
        return 0;
    }
    console.out(path_lines(paths, console));
    // Two counts are shown because max can cut the list: found is the search's own total,
    // paths.size() what was printed.
    console.err("找到 " + std::to_string(found->found) + " 个结果（显示 " + std::to_string(paths.size()) +
                format_text("），耗时 %.2f ms  [直接]\n", elapsed_ms));
    return 0;
}

}  // namespace

std::string format_count(uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three, except at the start.
        // For 1234567 that is at i = 1 (six left) and i = 4 (three left); 123 gets none.
        if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string root_text(char drive) {
    std::string root(1, drive);
    root += ":\\";
    return root;
}

std::string search_document(std::string_view term, char drive, std::string_view source,
                            std::span<const std::string> paths, uint64_t total_found, double elapsed_ms) {
    nlohmann::ordered_json document;
    const double rounded = round_to_hundredths(elapsed_ms);
    // JSON has no NaN or infinity, so a time that is not finite becomes null. A finite one is
    // rounded first: 0.125 is written as 0.13.
    document["elapsed_ms"] = std::isfinite(rounded) ? nlohmann::ordered_json(rounded) : nlohmann::ordered_json(nullptr);
    document["results"] = nlohmann::ordered_json::array();
    for (const std::string& path : paths) document["results"].push_back(path);
    document["root"] = root_text(drive);
    document["shown"] = static_cast<uint64_t>(paths.size());
    document["source"] = source;
    document["term"] = term;
    document["total_found"] = total_found;
    // ordered_json keeps insertion order, so the assignments above fix the order of the keys; a
    // new key belongs at its alphabetical place among them.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int console_search(const std::string& term, char drive, uint64_t max, bool json, Console& console,
                   const VolumeScanner& scan_volume) {
    auto lines = daemon_client::exchange(Request{Request::Search{term, max, drive}}, kConsoleLimits);
    // Any failed exchange leads here, not just an absent daemon, so a broken reply costs a full
    // scan rather than an error.
    if (!lines) return direct_search(term, drive, max, json, console, scan_volume);
    print_daemon_reply(term, drive, json, daemon_client::read_search_reply(*lines), console);
    return 0;
}

}  // namespace norvex::quelmar
