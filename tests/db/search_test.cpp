/*
 * Tests the search from tokens to ranked results: splitting a query, finding tokens, packing a
 * score into 64 bits, then whole searches over small volumes. Expected values are written out for
 * single rules, while the optimised scan is compared with per-entry scoring over random trees,
 * which makes the plain scorer the reference for the fast one. The random generators use fixed
 * seeds, so a failure repeats; adding or removing a draw changes every tree that follows it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/search.hpp"
#include "db/search_detail.hpp"
#include "support/test_db.hpp"

namespace norvex {
namespace {

using search_detail::kAllAtBoundary;
using search_detail::kAnyInName;
using search_detail::kAppByName;
using search_detail::kLastTokenInName;
using testing::TestEntry;

TEST(Tokenize, splits_on_space_and_slashes_and_lowers_whole_pieces) {
    using V = std::vector<std::string>;
    // Only spaces and the two slashes split; tabs, dots, hyphens and underscores stay inside a
    // token. Lowering looks at the whole piece, so a capital sigma at its end becomes the final
    // form, unlike in stored names, which are lowered one code point at a time.
    struct Case {
        std::string query;
        V tokens;
    } cases[] = {
        {"  / \\ ", V{}},
        {"Foo BAR", V{"foo", "bar"}},
        {"a a", V{"a", "a"}},
        {"docs/Report\\x", V{"docs", "report", "x"}},
        {"a\tb.c-d_e", V{"a\tb.c-d_e"}},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", V{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // final sigma in context
    };
    for (const Case& c : cases) EXPECT_EQ(tokenize(c.query), c.tokens) << c.query;
}

// Whether an occurrence at or after from follows no ASCII letter or digit, one occurrence at a time.
bool occurs_at_boundary_plainly(const std::string& hay, const std::string& token, size_t from) {
    // Moves on by one byte, not by the token's length, so overlapping occurrences are tried too:
    // "aa" in ".aaa" is found at 1 and at 2.
    for (size_t at = hay.find(token, from); at != std::string::npos; at = hay.find(token, at + 1)) {
        // The start of the text counts as a boundary, for which a space stands in.
        const unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(hay[at - 1]);
        // Bytes from 0x80 up count as boundaries whatever isalnum says of them in the current
        // locale, since only ASCII letters and digits join a word.
        if (!std::isalnum(before) || before >= 0x80) return true;
    }
    return false;
}

TEST(TokenFinder, finds_every_occurrence_like_a_plain_search) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Half the time the ends of the letter and digit ranges, the bytes just outside them and a byte of
        // a multi-byte character.
        const std::string_view alphabet = i % 2 ? "ab." : "azAZ09./@[`{\xE9";
        const auto random_text = [&](size_t size) {
            std::string text(size, 'a');
            for (char& c : text) c = alphabet[rng() % alphabet.size()];
            return text;
        };
        const std::string hay = random_text(rng() % 150);
        const std::string token = random_text(1 + rng() % 4);
        const search_detail::TokenFinder finder(token);
        // Reaches one past the end of the haystack, so starts at the end and beyond it are tried
        // as well.
        const size_t from = rng() % (hay.size() + 2);
        const size_t expected = from > hay.size() ? std::string::npos : hay.find(token, from);
        ASSERT_EQ(finder.find(hay, from), expected) << hay << " / " << token << " from " << from;
        ASSERT_EQ(finder.occurs_at_boundary(hay, from), occurs_at_boundary_plainly(hay, token, from))
            << hay << " / " << token << " from " << from;
        // The same haystack at the start of a longer buffer, whose bytes past its end must not match.
        const std::string buffer = hay + random_text(rng() % 40);
        // The view ends where hay ends while the buffer goes on. A token that begins inside the
        // view and is completed by the bytes behind it must not be reported, although the finder
        // may read those bytes.
        const std::string_view inside = std::string_view(buffer).substr(0, hay.size());
        ASSERT_EQ(finder.find_within(inside, buffer.size()), hay.find(token)) << hay << " / " << token << " within " << buffer;
        ASSERT_EQ(finder.occurs_at_boundary(inside, from, buffer.size()), occurs_at_boundary_plainly(hay, token, from))
            << hay << " / " << token << " from " << from << " within " << buffer;
    }
}

// Scores one entry with the full set of terms and returns the bare number, or nothing if some
// token is in neither name nor path. On the way it checks that is_app agrees with the flag bit, so
// every caller tests that too.
std::optional<uint64_t> score(std::string_view name, std::string_view path, std::vector<std::string> tokens,
                              bool app = false) {
    auto s = search_detail::score_entry(name, path, search_detail::query_terms(std::move(tokens)), app, '/');
    if (!s) return std::nullopt;
    EXPECT_EQ(s->is_app, (s->score & kAppByName) != 0);
    return s->score;
}

TEST(ScoreEntry, packs_each_criterion_into_its_bits) {
    // Masks the four flag bits; the three 16-bit fields below them are tested separately.
    constexpr uint64_t kFlags = uint64_t{0xF} << 48;
    struct Case {
        const char* name;
        const char* path;
        // The order matters: for report.pdf in home/docs, "doc report" sets the last-token flag
        // because report is in the name, while "report doc" does not, as doc is found only in the
        // path.
        std::vector<std::string> tokens;
        bool app;
        std::optional<uint64_t> flags;  // bits 48-51, or no match
    } cases[] = {
        {"port.txt", "", {"port"}, false, kAnyInName | kAllAtBoundary | kLastTokenInName},
        {"report.txt", "x/y", {"port"}, false, kAnyInName | kLastTokenInName},
        {"my_port.txt", "", {"port"}, false, kAnyInName | kAllAtBoundary | kLastTokenInName},
        {"a-port", "", {"port"}, false, kAnyInName | kAllAtBoundary | kLastTokenInName},
        {"report.pdf", "home/docs", {"doc", "report"}, false, kAnyInName | kAllAtBoundary | kLastTokenInName},
        {"report.pdf", "home/docs", {"report", "doc"}, false, kAnyInName | kAllAtBoundary},
        {"report.pdf", "home/other", {"doc", "report"}, false, std::nullopt},
        {"a.txt", "x/docs", {"doc"}, false, kAllAtBoundary},
        {"\x01safari", "\x01safari", {"saf"}, true, kAppByName | kAnyInName | kAllAtBoundary | kLastTokenInName},
        {"\x01safari", "\x01safari", {"xx"}, true, std::nullopt},
        {"other", "\x01safari", {"saf"}, true, kAllAtBoundary},
        {"xport2port", "", {"port"}, false, kAnyInName | kLastTokenInName},  // digit before both occurrences
    };
    // The application flag needs the mark and a match in the name: the entry named "other" lies
    // below a marked path and does not get it.
    for (const Case& c : cases) {
        auto s = score(c.name, c.path, c.tokens, c.app);
        ASSERT_EQ(s.has_value(), c.flags.has_value()) << c.name;
        if (s) {
            EXPECT_EQ(*s & kFlags, *c.flags) << c.name << " in " << c.path;
        }
    }
}

TEST(ScoreEntry, low_fields_rank_shallow_covered_and_short_names) {
    // name "ab" (n=2), token "a": h=1, L=1 -> coverage 65535*1*1/(1*2) = 32767; path "x/y" has one separator.
    const uint64_t s = *score("ab", "x/y", {"a"});
    // Each low field is stored as 65,535 minus a cost, so that a larger score is better: name
    // length in bits 0-15 and separators in bits 32-47. Coverage, between them, is stored as it
    // is.
    EXPECT_EQ(s & 0xFFFF, 65535u - 2);
    EXPECT_EQ((s >> 16) & 0xFFFF, 32767u);
    EXPECT_EQ((s >> 32) & 0xFFFF, 65535u - 1);
    std::string deep = "x";
    // Every round adds exactly one separator, with or without letters after it, so the path is 40
    // levels deep and also contains empty components.
    for (int i = 0; i < 40; ++i) deep += (i % 3 ? "/yy" : "/");
    EXPECT_EQ((*score("ab", deep, {"a"}) >> 32) & 0xFFFF, 65535u - 40);
    // Long paths are counted in blocks; every byte a separator fills each block's counters to the brim.
    EXPECT_EQ((*score("ab", std::string(5000, '/'), {"a"}) >> 32) & 0xFFFF, 65535u - 5000);
    // The only separator is the last of 4,082 bytes, so a count that dropped the tail of a long
    // path would give 0.
    EXPECT_EQ((*score("ab", std::string(4081, 'y') + "/", {"a"}) >> 32) & 0xFFFF, 65535u - 1);
    // Flags and depth are equal, so coverage decides: 3 * 65535 / 7 = 28086 against 3 * 65535 / 8
    // = 24575.
    EXPECT_GT(*score("abc.txt", "", {"abc"}), *score("abcd.txt", "", {"abc"}));
    // The length is capped at 65,535 before it is subtracted, which leaves 0; subtracting 70,000
    // would wrap and spill into the other fields.
    EXPECT_EQ((*score(std::string(70000, 'a'), "", {"a"}) & 0xFFFF), 0u);
}

// A repeated token is searched once but counts as often as the query holds it: in the hit count, the hit
// length sum and the token count of the coverage, and as the last token wherever it last occurs.
TEST(ScoreEntry, repeated_tokens_count_as_often_as_they_occur) {
    struct Case {
        std::vector<std::string> tokens;
        // L is the summed length of the hits, h their number and k the number of tokens. For "a x
        // a" both a's hit, so L = 2, h = 2, k = 3 and the value is 4 * 65535 / 24 = 10922. The x
        // is found in the path "x/y", so the entry still matches but adds nothing to L or h.
        uint64_t coverage;  // min(65535, L * h * 65535 / (k * n)) for the name "abcdefgh" (n = 8)
        bool last_in_name;
    } cases[] = {
        {{"a", "b"}, 2 * 2 * 65535 / (2 * 8), true},
        {{"a", "a"}, 2 * 2 * 65535 / (2 * 8), true},
        {{"a", "b", "a"}, 3 * 3 * 65535 / (3 * 8), true},
        {{"a", "x", "a"}, 2 * 2 * 65535 / (3 * 8), true},
        {{"x", "a", "x"}, 1 * 1 * 65535 / (3 * 8), false},
        {{"cd", "a", "cd", "cd"}, 7 * 4 * 65535 / (4 * 8), true},
    };
    for (const Case& c : cases) {
        const auto s = score("abcdefgh", "x/y", c.tokens);
        ASSERT_TRUE(s.has_value()) << ::testing::PrintToString(c.tokens);
        // The score stores coverage in 16 bits, hence the cap; dense repeats could otherwise
        // exceed the field.
        EXPECT_EQ((*s >> 16) & 0xFFFF, std::min<uint64_t>(c.coverage, 65535)) << ::testing::PrintToString(c.tokens);
        EXPECT_EQ((*s & kLastTokenInName) != 0, c.last_in_name) << ::testing::PrintToString(c.tokens);
    }
}

TEST(QueryTerms, each_distinct_token_is_searched_once_with_its_repeat_count) {
    const auto terms = search_detail::query_terms(tokenize("b a b c a b"));
    // Finders stand in order of first appearance, b, a, c, and their repeats 3, 2 and 1 add up to
    // the token count of 6. The scorer needs both numbers, as the coverage counts repeated tokens.
    ASSERT_EQ(terms.finders.size(), 3u);
    EXPECT_EQ(terms.token_count, 6u);
    EXPECT_EQ(terms.last, 0u);  // the last token is "b", the first distinct one
    const uint64_t repeats[] = {3, 2, 1};
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(terms.finders[j].repeats(), repeats[j]);
    // The query that once took seconds: one finder, counted 32,000 times.
    std::string many;
    for (int i = 0; i < 32000; ++i) many += "a ";
    const auto repeated = search_detail::query_terms(tokenize(many));
    ASSERT_EQ(repeated.finders.size(), 1u);
    EXPECT_EQ(repeated.finders[0].repeats(), 32000u);
    EXPECT_EQ(repeated.token_count, 32000u);
}

SearchVolume mac_volume(const std::vector<TestEntry>& entries) { return {testing::make_db(entries, '/'), '/'}; }
SearchVolume win_volume(char drive, const std::vector<TestEntry>& entries) {
    return {testing::make_db(entries, '\\'), drive, PathStyle::windows};
}

std::vector<std::string> paths(const SearchOutcome& out) {
    std::vector<std::string> p;
    for (const auto& r : out.results) p.push_back(r.path);
    return p;
}

// A failed search is reported here and gives an empty outcome, so the caller's own checks fail in
// turn and value() is not called on an error.
SearchOutcome run(std::string_view query, std::vector<SearchVolume> volumes, uint64_t limit = 100) {
    auto out = search_files_multi(query, volumes, limit);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? out.value() : SearchOutcome{};
}

TEST(Search, empty_query_returns_nothing_at_once) {
    // The query holds nothing but separators and so yields no tokens. Without the early return
    // every entry would match, as there would be no token left to miss.
    auto out = run(" / \\", {mac_volume({{1, 0, "a", false}})});
    EXPECT_TRUE(out.results.empty());
    EXPECT_EQ(out.found, 0u);
    EXPECT_EQ(out.elapsed_secs, 0.0);
}

TEST(Search, matches_names_and_ancestor_paths_case_insensitively) {
    auto volume = mac_volume({
        {1, 0, "/Users/ann", true},
        {2, 1, "Docs", true},
        {3, 2, "Report.pdf", false},
        {4, 1, "report.pdf", false},
        {5, 1, "FOO.txt", false},
    });
    // Report.pdf in Docs matches because "doc" is in its path and "report" in its name. The other
    // report.pdf lacks "doc", and Docs itself lacks "report". The path comes back in its original
    // case.
    EXPECT_EQ(paths(run("doc report", {volume})), std::vector<std::string>{"/Users/ann/Docs/Report.pdf"});
    EXPECT_EQ(paths(run("foo", {volume})), paths(run("FOO", {volume})));
    EXPECT_EQ(paths(run("foo", {volume})), std::vector<std::string>{"/Users/ann/FOO.txt"});
}

TEST(Search, limit_cuts_results_but_not_the_count) {
    std::vector<TestEntry> entries;
    for (uint64_t i = 1; i <= 50; ++i) entries.push_back({i, 0, "file" + std::to_string(i), false});
    auto volume = mac_volume(entries);
    // With a limit of 0 nothing is kept, but matches are still counted, so found does not depend
    // on the limit.
    auto none = run("file", {volume}, 0);
    EXPECT_TRUE(none.results.empty());
    EXPECT_EQ(none.found, 50u);
    auto some = run("file", {volume}, 5);
    EXPECT_EQ(some.results.size(), 5u);
    EXPECT_EQ(some.found, 50u);
    // The kept best five are the first five of the full order.
    const auto all = paths(run("file", {volume}, UINT64_MAX));
    ASSERT_EQ(all.size(), 50u);
    // Checks the cut list against the full order, because a scan that keeps only its best few
    // could return five valid but wrong matches.
    EXPECT_EQ(paths(some), std::vector<std::string>(all.begin(), all.begin() + 5));
    // Shorter names first at equal other criteria.
    EXPECT_EQ(all[0].size(), std::string("/file1").size());
}

TEST(Search, never_returns_deleted_entries) {
    auto db = testing::make_db({{1, 0, "gone.txt", false}, {2, 0, "kept.txt", false}, {3, 0, "gone", true}}, '/');
    // Only the flag is set. The names stay in the arena and can still be hit by a scan, so the
    // search has to look at the flag of each entry it finds.
    db->files[0].flags |= kEntryDeleted;
    db->dirs[0].flags |= kEntryDeleted;
    auto out = run("txt", {{db, '/'}});
    EXPECT_EQ(paths(out), std::vector<std::string>{"/kept.txt"});
    EXPECT_EQ(run("gone", {{db, '/'}}).found, 0u);
}

TEST(Search, applications_rank_first_on_macos_only) {
    const std::vector<TestEntry> entries = {
        {1, 0, "/Applications", true}, {2, 1, "XSafari.app", true}, {3, 0, "safari.txt", false},
        {4, 2, "Contents", true},
    };
    auto db = testing::make_db(entries, '/');
    // The walker begins an application bundle's lower-case name with the mark: "\x01safari.app".
    db->names_lower[db->dirs[1].lower_offset] = kAppMark;
    auto out = run("safari", {{db, '/'}});
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].path, "/Applications/XSafari.app");
    EXPECT_TRUE(out.results[0].is_app);
    EXPECT_FALSE(out.results[1].is_app);
    // Contents has no hit in its name, so it ranks last and is not an application, although it
    // lies inside one.
    EXPECT_EQ(out.results[2].path, "/Applications/XSafari.app/Contents");  // matched by path only
    EXPECT_FALSE(out.results[2].is_app);
    // On a drive-letter volume the same mark means nothing.
    auto windows = run("safari", {{db, 'C', PathStyle::windows}});
    for (const auto& r : windows.results) EXPECT_FALSE(r.is_app);
}

TEST(Search, builds_paths_per_volume_style) {
    // The root named "." adds nothing to a path, so Users follows the drive directly.
    auto c = win_volume('C', {{5, 5, ".", true}, {10, 5, "Users", true}, {11, 10, "Ann", true}, {12, 11, "a.txt", false}});
    // Parents 3 and 9 do not exist. top.txt is then placed directly below the drive, while a name
    // that is already absolute is returned as it stands, even with another drive's letter.
    auto d = win_volume('D', {{7, 3, "top.txt", false}, {8, 9, "C:\\abs.txt", false}});
    // In macOS style a colon or a leading backslash is an ordinary character of a name, so neither
    // makes the path absolute.
    auto mac = mac_volume({{1, 0, "a:b.txt", false}, {2, 0, "\\lead.txt", false}, {3, 0, "Documents", true},
                           {4, 3, "x.txt", false}});
    EXPECT_EQ(paths(run("a.txt", {c})), std::vector<std::string>{"C:\\Users\\Ann\\a.txt"});
    EXPECT_EQ(paths(run("users", {c})).front(), "C:\\Users");
    EXPECT_EQ(paths(run("top", {d})), std::vector<std::string>{"D:\\top.txt"});
    EXPECT_EQ(paths(run("abs", {d})), std::vector<std::string>{"C:\\abs.txt"});
    EXPECT_EQ(paths(run("a:b", {mac})), std::vector<std::string>{"/a:b.txt"});
    EXPECT_EQ(paths(run("lead", {mac})), std::vector<std::string>{"/\\lead.txt"});
    EXPECT_EQ(paths(run("x.txt", {mac})), std::vector<std::string>{"/Documents/x.txt"});
}

TEST(Search, parent_cycles_end_the_climb) {
    // From f.txt the climb goes to a, then to b, whose parent is a again. It stops there, so each
    // directory appears once in C:\b\a\f.txt.
    auto volume = win_volume('C', {{1, 2, "a", true}, {2, 1, "b", true}, {3, 1, "f.txt", false}});
    EXPECT_EQ(paths(run("f.txt", {volume})), std::vector<std::string>{"C:\\b\\a\\f.txt"});
}

TEST(Search, ties_order_by_drive_then_directories_first) {
    auto c = win_volume('C', {{1, 0, "same", false}});
    auto d = win_volume('D', {{1, 0, "same", true}, {2, 0, "same", false}});
    // The volumes are passed with D first, so C in front shows that the drive decides and not the
    // argument order. Within D the directory comes before the file of the same name.
    EXPECT_EQ(paths(run("same", {d, c})), (std::vector<std::string>{"C:\\same", "D:\\same", "D:\\same"}));
    EXPECT_TRUE(run("same", {d, c}).results[1].is_dir);
    // Equal in every ranked key: the volume order decides, so results never flicker between calls.
    auto m1 = mac_volume({{1, 0, "x", false}});
    auto m2 = mac_volume({{1, 0, "x", false}});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run("x", {m2, m1}).results.size(), 2u);
}

TEST(Search, broken_database_fails_the_search_only) {
    const std::function<void(MftDatabase&)> breakages[] = {
        [](MftDatabase& db) { db.files[0].lower_len = 500; },  // past the end of its arena
        [](MftDatabase& db) { db.dir_by_frn.insert_or_assign(1, 7); },  // names a directory it does not have
    };
    // Each breakage gets a fresh database and is searched with a query for the file and one for
    // the directory. Both must return an error value, whichever entry is the damaged one.
    for (const auto& broken : breakages) {
        auto db = testing::make_db({{1, 0, "docs", true}, {2, 1, "ok.txt", false}}, '/');
        broken(*db);
        for (const char* query : {"ok", "docs"}) {
            auto out = search_files_multi(query, std::vector<SearchVolume>{{db, '/'}}, 10);
            ASSERT_FALSE(out.ok()) << query;
            // rfind with position 0 tests for a prefix: it can match only at the start, so the
            // text after it is free to vary.
            EXPECT_EQ(out.error().rfind("internal error", 0), 0u) << out.error();
        }
    }
}

// Random trees with orphans, repeated numbers, deleted entries and application marks: the optimised scan
// must agree exactly with scoring every entry through the read interface.
std::shared_ptr<MftDatabase> random_db(std::mt19937_64& rng) {
    static const char* parts[] = {"doc", "Report", "port", "a", "photo", "x_1", "ÄB", "app", "src", "lib"};
    std::vector<TestEntry> entries;
    const uint64_t n = 50 + rng() % 400;
    for (uint64_t i = 1; i <= n; ++i) {
        std::string name = std::string(parts[rng() % 10]) + (rng() % 2 ? "." : "-") + parts[rng() % 10];
        const bool dir = rng() % 3 == 0;
        // About one entry in twenty draws a number between 1 and its own position, which usually
        // belongs to an earlier entry, so looking up a parent by number meets duplicates.
        const uint64_t frn = rng() % 20 == 0 ? 1 + rng() % i : i;  // some numbers repeat
        // The parent is drawn from 0 to i + 4, so it can also be the entry itself or one listed
        // later; chains may therefore run in circles.
        entries.push_back({frn, rng() % (i + 5), name, dir});   // some parents are missing or files
    }
    auto db = testing::make_db(entries, '/');
    for (auto& e : db->files)
        if (rng() % 15 == 0) e.flags |= kEntryDeleted;
    for (auto& e : db->dirs) {
        if (rng() % 15 == 0) e.flags |= kEntryDeleted;
        // An empty name owns no byte, so marking it would overwrite the first byte of another
        // name.
        if (rng() % 6 == 0 && e.lower_len > 0) db->names_lower[e.lower_offset] = kAppMark;
    }
    return db;
}

// Deep random trees: directory names from a few words, so that some tokens lie in most paths; file names
// join words with and without boundaries; a few tokens occur only in one or two file names.
std::shared_ptr<MftDatabase> random_deep_db(std::mt19937_64& rng, uint64_t n) {
    static const char* dir_words[] = {"src", "report", "lib", "ab", "Übung", "x9"};
    static const char* file_words[] = {"report", "rep", "src", "notes", "a1b", "port", "x", "lib"};
    static const char* joins[] = {"_", ".", "-", "", " "};
    // The root is sometimes an absolute path and sometimes a plain name, which gives the paths
    // below it different beginnings.
    std::vector<TestEntry> entries = {{1, 0, rng() % 2 ? "/Vol/tree" : "tree", true}};
    std::vector<uint64_t> dirs = {1};
    for (uint64_t i = 2; i <= n; ++i) {
        // Prefer recent directories so that paths grow deep.
        const uint64_t parent = dirs[dirs.size() - 1 - rng() % std::min<size_t>(dirs.size(), rng() % 4 ? 3 : 40)];
        if (rng() % 4 == 0) {
            entries.push_back({i, parent, dir_words[rng() % 6] + std::string(rng() % 3 ? "" : "2"), true});
            dirs.push_back(i);
            continue;
        }
        std::string name = std::string(file_words[rng() % 8]) + joins[rng() % 5] + file_words[rng() % 8];
        // A token that stands in no word list and is added to about one file in 150, so queries
        // with it have very few matches.
        if (rng() % 150 == 0) name += "qq7";
        // Now and then a file carries the number of a directory. Parent lookups must still find
        // the directory, and the file must not be taken for it.
        entries.push_back({rng() % 40 == 0 ? dirs[rng() % dirs.size()] : i, parent, name + ".txt", false});
    }
    auto db = testing::make_db(entries, '/');
    for (auto& e : db->files)
        if (rng() % 20 == 0) e.flags |= kEntryDeleted;
    return db;
}

// Shallow random trees as walkers list them: siblings in runs, most directories a few levels down, a
// one-letter token in most names and paths, names repeated within a directory (equal scores, ordered by
// number), deleted files inside runs and application marks.
std::shared_ptr<MftDatabase> random_shallow_db(std::mt19937_64& rng, uint64_t n) {
    static const char* dir_words[] = {"src", "Documents", "lib", "cache", "2024", "Música", "e-mail"};
    static const char* stems[] = {"report", "notes", "data", "IMG", "readme", "icon", "e", "Ébauche", "x"};
    static const char* exts[] = {".txt", ".pdf", ".e", "", ".jpg"};
    std::vector<TestEntry> entries = {{1, 0, "/Users/bench", true}};
    std::vector<uint64_t> dirs = {1};
    // Runs parallel to dirs: the entry at the same index is that directory's depth below the root.
    std::vector<uint32_t> depth = {0};
    // There is no step in the loop header; the directory branch moves i on by one and the file
    // branch by the length of its run.
    for (uint64_t i = 2; i <= n;) {
        // One time in four any directory is chosen, otherwise one of the last 16, which keeps the
        // tree spread out while it still grows.
        const size_t pick = rng() % 4 == 0 ? rng() % dirs.size() : dirs.size() - 1 - rng() % std::min<size_t>(dirs.size(), 16);
        // A directory at depth 8 gets no subdirectories; if one is picked, a run of files is added
        // to it instead.
        if (rng() % 3 == 0 && depth[pick] < 8) {
            entries.push_back({i, dirs[pick], dir_words[rng() % 7] + std::string(rng() % 2 ? "" : "-1"), true});
            dirs.push_back(i++);
            depth.push_back(depth[pick] + 1);
            continue;
        }
        // Adds 1 to 12 files in a row under one parent, cut short at n. These neighbours with a
        // common parent are what file_runs has to find.
        for (uint64_t k = 1 + rng() % 12; k > 0 && i <= n; --k, ++i) {
            std::string name = stems[rng() % 9];
            // Two names in three get a number below 20. With so few stems and endings, equal names
            // within a directory do turn up.
            if (rng() % 3) name += (rng() % 2 ? "_" : " ") + std::to_string(rng() % 20);
            entries.push_back({i, dirs[pick], name + exts[rng() % 5], false});
        }
    }
    auto db = testing::make_db(entries, '/');
    for (auto& e : db->files)
        if (rng() % 40 == 0) e.flags |= kEntryDeleted;
    for (auto& e : db->dirs)
        if (rng() % 10 == 0 && e.lower_len > 0) db->names_lower[e.lower_offset] = kAppMark;
    return db;
}

// Runs the same query through both strategies and compares the count, the paths, their order and
// the kinds. Order is part of the contract, so a tie broken differently fails as well.
void expect_same_as_per_entry(const std::vector<SearchVolume>& volumes, const char* query,
                              uint64_t limit = UINT64_MAX) {
    using search_detail::Strategy;
    auto fast = search_detail::search_files_multi(query, volumes, limit, Strategy::Optimised);
    auto slow = search_detail::search_files_multi(query, volumes, limit, Strategy::PerEntry);
    ASSERT_TRUE(fast.ok() && slow.ok());
    ASSERT_EQ(fast->found, slow->found) << query;
    // Must hold before the loop, which uses the fast list's size to index the slow one.
    ASSERT_EQ(fast->results.size(), slow->results.size()) << query;
    for (size_t i = 0; i < fast->results.size(); ++i) {
        EXPECT_EQ(fast->results[i].path, slow->results[i].path) << query << " #" << i;
        EXPECT_EQ(fast->results[i].is_dir, slow->results[i].is_dir) << query << " #" << i;
        EXPECT_EQ(fast->results[i].is_app, slow->results[i].is_app) << query << " #" << i;
    }
}

TEST(Search, optimised_scan_scores_exactly_like_per_entry_scoring) {
    std::mt19937_64 rng(42);
    const char* queries[] = {"doc", "port", "a", "p", "ä", "x_1", "doc port", "a a", "a b a", "report lib", "zzz", "app", ".", "-"};
    for (int round = 0; round < 30; ++round) {
        // The second volume takes turns between drive C in Windows style and macOS style, so marks
        // on its directories count in even rounds only.
        std::vector<SearchVolume> volumes = {{random_db(rng), '/'}, {random_db(rng), round % 2 ? 'C' : '/', round % 2 ? PathStyle::windows : PathStyle::macos}};
        for (const char* q : queries) expect_same_as_per_entry(volumes, q);
    }
}

TEST(Search, optimised_scan_agrees_on_deep_trees_and_multi_token_queries) {
    std::mt19937_64 rng(11);
    // The list mixes tokens found in most paths with rare or missing ones, in both orders, because
    // the work done for one token can narrow the search for the next; the result must not depend
    // on which comes first.
    const char* queries[] = {
        "src report", "report src", "tree report", "src lib report", "tree src lib ab report", "rep port",
        "report report", "src report src", "übung rep", "a1b src", "x9 x", "src qq7", "qq7 src", "qq7", "a1b", "zzz src", "src zzz",
        "2 ab", "b", "tree",
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<SearchVolume> volumes = {{random_deep_db(rng, 100 + rng() % 500), '/'},
                                             {random_deep_db(rng, 100 + rng() % 500), 'D', PathStyle::windows}};
        for (const char* q : queries) expect_same_as_per_entry(volumes, q);
    }
    // Enough matches per worker that each keeps only its best few and passes over the rest unscored.
    const std::vector<SearchVolume> large = {{random_deep_db(rng, 30000), '/'}};
    for (const char* q : queries)
        for (uint64_t limit : {1, 50}) expect_same_as_per_entry(large, q, limit);
    // Names that do not lie in entry order (a decoded or forged file) cannot be mapped back by offset.
    for (int round = 0; round < 10; ++round) {
        auto db = random_deep_db(rng, 100 + rng() % 500);
        // Reversing the entries leaves the arena as it was, so the offsets now descend. The
        // assertion below makes sure that the slower way of mapping hits back is really the one
        // under test.
        std::reverse(db->files.begin(), db->files.end());
        ASSERT_FALSE(db->lower_names_in_entry_order());
        for (const char* q : {"qq7", "a1b", "qq7 src"}) expect_same_as_per_entry({{db, '/'}}, q);
    }
}

TEST(Search, optimised_scan_agrees_on_shallow_trees_with_one_letter_queries) {
    std::mt19937_64 rng(5);
    const char* queries[] = {"e", "x", "r", "é", "1", "e e", "e x e", "e r", "report e", "src", "2024 e", "qq", "a1"};
    for (int round = 0; round < 4; ++round) {
        auto db = random_shallow_db(rng, 20000 + rng() % 10000);
        // Without runs the comparison would still pass but would not touch the code that handles
        // siblings together.
        ASSERT_FALSE(db->file_runs().empty());
        const std::vector<SearchVolume> volumes = {{db, '/'}, {random_shallow_db(rng, 3000), 'D', PathStyle::windows}};
        for (const char* q : queries) {
            for (uint64_t limit : {uint64_t{1}, uint64_t{50}, UINT64_MAX}) expect_same_as_per_entry(volumes, q, limit);
            // Each worker's list is cut and the lists merged: the best 50 are still the first 50 of all.
            const std::vector<std::string> all = paths(run(q, volumes, UINT64_MAX));
            const std::vector<std::string> best = paths(run(q, volumes, 50));
            // The prefix is as long as the cut list itself, so queries with fewer than 50 matches,
            // or none, are covered by the same line.
            EXPECT_EQ(best, std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(best.size()))) << q;
        }
    }
}

// A base plus changes of the simplest kind: some base files hidden, some base directories given another
// path. Everything else is the base's. Stands for a layered database whose base is scanned in place.
class HidingView final : public SearchDatabase {
public:
    HidingView(std::shared_ptr<const MftDatabase> base, std::mt19937_64& rng) : base_(std::move(base)) {
        // One bit per entry in 64-bit words, rounded up: 65 files need (65 + 63) / 64 = 2 words.
        // File i is bit i % 64 of word i / 64.
        hidden_.assign((base_->file_len() + 63) / 64, 0);
        changed_.assign((base_->dir_len() + 63) / 64, 0);
        for (uint64_t i = 0; i < base_->file_len(); ++i)
            if (rng() % 50 == 0) hidden_[i / 64] |= uint64_t{1} << (i % 64);
        for (uint32_t d = 0; d < base_->dir_len(); ++d) {
            if (rng() % 30 != 0) continue;
            changed_[d / 64] |= uint64_t{1} << (d % 64);
            // Only the lower-case path changes, not the entry or its parent. The words "moved" and
            // "e-x" are thus found in changed paths and have to be searched apart from the base.
            paths_[d] = "moved/e-x/" + std::string(base_->dir_path_lower_at(d));
            added_ += paths_[d];
        }
    }

    uint64_t file_len() const override { return base_->file_len(); }
    uint64_t dir_len() const override { return base_->dir_len(); }
    // Returns a copy with the deleted flag set for hidden files. Per-entry scoring sees the change
    // here and the optimised scan sees it in the hidden bits, so both must describe the same
    // files.
    CompactEntry file_entry(uint64_t i) const override {
        CompactEntry e = base_->file_entry(i);
        if (bit_set(hidden_, i)) e.flags |= kEntryDeleted;
        return e;
    }
    CompactEntry dir_entry(uint64_t i) const override { return base_->dir_entry(i); }
    std::optional<uint32_t> dir_index_by_frn(uint64_t frn) const override { return base_->dir_index_by_frn(frn); }
    std::string_view name(const CompactEntry& e) const override { return base_->name(e); }
    std::string_view name_lower(const CompactEntry& e) const override { return base_->name_lower(e); }
    std::string_view dir_path_lower_at(uint32_t d) const override {
        // The map is filled in the constructor and not changed afterwards, so the views handed out
        // stay valid as long as this object does.
        const auto moved = paths_.find(d);
        return moved != paths_.end() ? std::string_view(moved->second) : base_->dir_path_lower_at(d);
    }
    uint64_t total_count() const override { return base_->total_count(); }
    uint64_t file_count() const override { return base_->file_count(); }
    uint64_t dir_count() const override { return base_->dir_count(); }
    double elapsed_secs() const override { return 0; }
    uint64_t memory_bytes() const override { return 0; }
    // Gives the optimised scan the base to scan in place, with the bits for what to skip and the
    // added path text. The base pointer is borrowed, so this object, which owns a share in the
    // base, must outlive the view.
    std::optional<LayeredView> layered_view() const override {
        return LayeredView{base_.get(), hidden_, changed_, false, added_};
    }

private:
    std::shared_ptr<const MftDatabase> base_;
    std::vector<uint64_t> hidden_;
    std::vector<uint64_t> changed_;
    std::map<uint32_t, std::string> paths_;
    std::string added_;
};

TEST(Search, optimised_scan_agrees_over_a_layered_view_of_a_base_with_runs) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 3; ++round) {
        auto base = random_shallow_db(rng, 20000);
        ASSERT_FALSE(base->file_runs().empty());
        const std::vector<SearchVolume> volumes = {{std::make_shared<HidingView>(base, rng), '/'}};
        // "moved" occurs in no generated name, so its matches come from the changed paths alone;
        // the other queries mix changed and unchanged parts of the tree.
        for (const char* q : {"e", "x", "moved", "e-x report", "src e", "2024"})
            for (uint64_t limit : {uint64_t{1}, uint64_t{50}, UINT64_MAX}) expect_same_as_per_entry(volumes, q, limit);
    }
}

TEST(Search, first_token_found_only_in_paths_narrows_the_second) {
    auto volume = mac_volume({
        {1, 0, "/Users/me/tree", true},
        {2, 1, "src", true},
        {3, 2, "a", true},
        {4, 3, "report.txt", false},
        {5, 2, "report.txt", false},
        {6, 1, "docs", true},
        {7, 6, "report.txt", false},
        {8, 6, "srcreport.txt", false},  // both in the name, "report" not at a word boundary
    });
    // Entries 5 and 4 have src in the path and report in the name, and the shallower one comes
    // first. Entry 8 holds both in its name but ranks last, because "report" follows the letter c.
    // Entry 7 has no src anywhere and is not counted.
    auto out = run("src report", {volume});
    EXPECT_EQ(out.found, 3u);
    EXPECT_EQ(paths(out), (std::vector<std::string>{"/Users/me/tree/src/report.txt", "/Users/me/tree/src/a/report.txt",
                                                    "/Users/me/tree/docs/srcreport.txt"}));
}

// The optimised scan may map a hit in the arena back to its entry by offset only if this holds.
// The names ab, cd and ef fill bytes 0-2, 2-4 and 4-6; making the first range one longer reaches
// into the second, and making the last one longer passes the end. Ranges of length zero do no
// harm.
TEST(SearchDatabase, lower_names_in_entry_order_holds_only_for_ascending_disjoint_ranges) {
    struct Case {
        const char* what;
        std::function<void(MftDatabase&)> change;
        bool in_order;
    } cases[] = {
        {"as built", [](MftDatabase&) {}, true},
        {"empty names share an offset", [](MftDatabase& db) { db.files[1].lower_len = 0; db.files[0].lower_len = 0; }, true},
        {"files swapped", [](MftDatabase& db) { std::swap(db.files[0], db.files[1]); }, false},
        {"ranges overlap", [](MftDatabase& db) { ++db.files[0].lower_len; }, false},
        {"past the arena", [](MftDatabase& db) { db.dirs[0].lower_len += 1; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the change is made in place and would otherwise carry
        // over to the next one.
        auto db = testing::make_db({{1, 0, "ab", false}, {2, 0, "cd", false}, {3, 0, "ef", true}}, '/');
        c.change(*db);
        EXPECT_EQ(db->lower_names_in_entry_order(), c.in_order) << c.what;
    }
}

}  // namespace
}  // namespace norvex
