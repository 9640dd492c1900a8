/*
 * Covers a search from choosing volumes by drive to writing the reply lines. Selection is tested
 * directly; the other tests send a SEARCH request and read back RESULT lines followed by one DONE
 * line. A reply first pins the databases of the chosen volumes and then writes without the
 * snapshot lock. The last two tests check this by cutting the client off after one line and by
 * emptying the volume list in the middle of a reply.
 */
#include "daemon/search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "daemon/daemon_fixture.hpp"

namespace norvex {
namespace {

using testing::make_db;
using testing::TestDaemon;
using testing::TestEntry;
using testing::volume_with_files;

TEST(DaemonSearch, selects_volumes_by_drive_letter_without_ascii_case) {
    const std::vector<SnapshotVolume> volumes{volume_with_files("C:\\", 'C', {"a"}),
                                              volume_with_files("D:\\x", 'D', {"b"}),
                                              volume_with_files("c:\\y", 'C', {"c"})};
    struct Case {
        char drive;
        std::vector<size_t> selected;
    };
    // '/' selects the whole list, a letter selects each volume with that drive in list order, and
    // a backslash is no wildcard. A letter without a volume gives an empty list, not an error.
    const Case cases[] = {{'/', {0, 1, 2}}, {'c', {0, 2}}, {'C', {0, 2}}, {'d', {1}}, {'Z', {}}, {'\\', {}}};
    for (const Case& c : cases) {
        const std::vector<SearchVolume> selected = select_search_volumes(volumes, c.drive);
        ASSERT_EQ(selected.size(), c.selected.size()) << c.drive;
        for (size_t i = 0; i < selected.size(); ++i) {
            // Comparing handles shows that the selection points to the same database instead of a
            // copy.
            EXPECT_EQ(selected[i].db, volumes[c.selected[i]].database) << c.drive;
            EXPECT_EQ(selected[i].style, PathStyle::windows);
        }
    }
}

TEST(DaemonSearch, streams_results_then_done_with_the_total_and_milliseconds) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("report" + std::to_string(i) + ".txt");
    TestDaemon daemon({volume_with_files("C:\\", 'C', names), volume_with_files("D:\\", 'D', {"report-d.txt"})});
    const std::regex done_line(R"(DONE (\d+) \d+\.\d\d\n)");
    struct Case {
        std::string request;
        size_t results;
        std::string total;
    };
    // The maximum limits the lines, not the total: with 3 there are 3 lines but a total of 10, and
    // with 0 the DONE line stands alone. An empty query and a lone backslash match nothing.
    const Case cases[] = {
        {"SEARCH C 3 report\n", 3, "10"},   {"SEARCH c 50 report\n", 10, "10"}, {"SEARCH / 50 report\n", 11, "11"},
        {"SEARCH C 0 report\n", 0, "10"},   {"SEARCH Z 50 report\n", 0, "0"},   {"SEARCH C 10\n", 0, "0"},
        {"SEARCH C 10 \\\n", 0, "0"},
    };
    for (const Case& c : cases) {
        const std::string reply = daemon.answer(c.request);
        std::vector<std::string> lines;
        // The line feed stays in each piece because the patterns below expect it.
        for (size_t at = 0, end; (end = reply.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(reply.substr(at, end - at + 1));
        ASSERT_EQ(lines.size(), c.results + 1) << c.request << reply;
        for (size_t i = 0; i < c.results; ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(RESULT [CD]:\\report.*\n)"))) << lines[i];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines.back(), match, done_line)) << c.request << lines.back();
        EXPECT_EQ(match[1], c.total) << c.request;
    }
}

TEST(DaemonSearch, stops_at_the_first_result_line_that_cannot_be_written) {
    TestDaemon daemon({volume_with_files("C:\\", 'C', {"report1", "report2", "report3"})});
    testing::ScriptedConnection connection("SEARCH C 10 report\n");
    // One line gets through and the second write fails. The output then holds a single RESULT line
    // and no DONE line, as the failed write ends the reply.
    connection.fail_writes_after(1);
    handle_client_request(daemon.context, connection);
    EXPECT_TRUE(std::regex_match(connection.output(), std::regex(R"(RESULT C:\\report.\n)"))) << connection.output();
    // The lock was let go: a writer gets it.
    EXPECT_FALSE(WriteGuard(daemon.context.state->snapshot).poisoned());
}

TEST(DaemonSearch, writes_paths_from_the_volumes_it_pinned_while_the_lock_is_free) {
    std::vector<TestEntry> entries{{6, testing::kRootFrn, "docs", true}, {7, 6, "reports", true}};
    // Odd numbers go into docs and even ones into docs\reports, so paths of different depth have
    // to be built, such as C:\docs\report1 and C:\docs\reports\report0.
    for (uint64_t i = 0; i < 300; ++i) entries.push_back({100 + i, i % 2 ? uint64_t{6} : uint64_t{7}, "report" + std::to_string(i), false});
    TestDaemon daemon({VolumeState::make("C:\\", 'C', make_db(entries, '\\'), std::nullopt, std::nullopt),
                       volume_with_files("D:\\", 'D', {"report-d"})});
    std::vector<SearchVolume> volumes;
    {
        ReadGuard snapshot(daemon.context.state->snapshot);
        volumes = select_search_volumes(snapshot->volumes, '/');
    }
    // The same search is run directly first, which gives the paths and the order that the reply
    // must repeat.
    auto expected = search_files_multi("report", volumes, 1000);
    ASSERT_TRUE(expected);
    std::string expected_reply;
    for (const SearchResult& result : expected->results) expected_reply += "RESULT " + result.path + "\n";
    // Weak pointers let the test see when a database is freed without keeping it alive.
    std::vector<std::weak_ptr<const SearchDatabase>> databases;
    for (const SearchVolume& volume : volumes) databases.push_back(volume.db);
    // The test's own handles must go, or the databases would outlive the reply and the last check
    // would fail.
    volumes.clear();

    // At the first line a writer empties the daemon's volume list: it gets the lock, and the rest of the
    // reply still comes from the databases the reply pinned, which it alone holds until it ends.
    testing::ScriptedConnection connection("SEARCH / 1000 report\n");
    bool writer_got_the_lock = false;
    connection.before_first_write([&] {
        // The callback runs inside the reply's first write, so the writer needs a thread of its
        // own. If the reply still held the lock, the writer would not be ready within 30 seconds.
        auto writer = std::async(std::launch::async, [&] { WriteGuard(daemon.context.state->snapshot)->volumes.clear(); });
        writer_got_the_lock = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // The list is empty by now, so the handles held by the reply keep the databases alive.
        for (const auto& database : databases) EXPECT_FALSE(database.expired());
    });
    handle_client_request(daemon.context, connection);
    ASSERT_TRUE(writer_got_the_lock);
    const std::string& reply = connection.output();
    ASSERT_TRUE(reply.starts_with(expected_reply)) << reply;
    // 302 is the 300 files, the directory "reports", whose name matches too, and "report-d" on the
    // second volume.
    EXPECT_TRUE(std::regex_match(reply.substr(expected_reply.size()), std::regex(R"(DONE 302 \d+\.\d\d\n)")))
        << reply.substr(expected_reply.size());
    // With the reply finished, its handles are gone and the databases are freed.
    for (const auto& database : databases) EXPECT_TRUE(database.expired());
}

}  // namespace
}  // namespace norvex
