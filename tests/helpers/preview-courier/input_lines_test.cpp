/*
 * Checks the path from raw input bytes to actions: the splitter cuts them into lines, trimming and
 * classifying tell commands from paths, and the reader collects paths until a "SHOW" hands them
 * over. Each stage is tested alone, the last through a recorder that stands in for the receiver of
 * the actions.
 */
#include "preview-courier/input_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex::preview {
namespace {

using Lines = std::vector<std::string>;

TEST(InputLines, trims_unicode_white_space_and_keeps_everything_else) {
    struct Case {
        std::string line;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  /tmp/a b  ", "/tmp/a b"},
        {"\t/tmp/a\r", "/tmp/a"},
        {"\xc2\xa0/tmp/a\xe3\x80\x80", "/tmp/a"},          // no-break space, ideographic space
        {"\xe2\x80\xa8/tmp/a\xc2\x85", "/tmp/a"},          // line separator, next line
        {"/tmp/\xe2\x80\x8b", "/tmp/\xe2\x80\x8b"},        // a zero-width space is not white space
        {" \xff/tmp/a\xc3 ", "\xff/tmp/a\xc3"},            // invalid bytes at the ends are kept
        {" \v\f \xe2\x80\x83", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_line(c.line), c.trimmed) << c.line;
}

TEST(InputLines, commands_are_exact_and_case_sensitive) {
    EXPECT_EQ(classify_line("SHOW"), LineKind::show);
    EXPECT_EQ(classify_line("CLOSE"), LineKind::close);
    EXPECT_EQ(classify_line(""), LineKind::empty);
    for (const char* path : {"show", "Close", "SHOW2", "SHOW CLOSE", "/SHOW"}) {
        EXPECT_EQ(classify_line(path), LineKind::path) << path;
    }
}

TEST(InputLines, splitter_joins_lines_arriving_in_pieces) {
    const std::string input = "first\n\nsecond line\n" + std::string(300000, 'x') + "\nlast";
    // One byte at a time puts a boundary at every position, 65536 spreads the long line over
    // several pieces, and the last size feeds everything at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, input.size()}) {
        LineSplitter splitter;
        Lines lines;
        auto take = [&](std::string_view line) { lines.emplace_back(line); };
        for (size_t at = 0; at < input.size(); at += piece) splitter.feed(std::string_view(input).substr(at, piece), take);
        // The last line has no line break, so only finish can deliver it.
        splitter.finish(take);
        EXPECT_EQ(lines, (Lines{"first", "", "second line", std::string(300000, 'x'), "last"})) << piece;
    }
}

// Records what the input thread would hand to the main thread.
struct Recorder final : InputActions {
    void show(std::vector<std::string> paths) override {
        std::string text = "show";
        for (const std::string& path : paths) text += " [" + path + "]";
        actions.push_back(text);
    }
    void close() override { actions.push_back("close"); }
    void end_of_input() override { actions.push_back("end"); }
    Lines actions;
};

TEST(InputLines, show_hands_over_the_pending_paths_and_close_keeps_them) {
    Recorder recorder;
    InputReader reader(recorder);
    // The empty line adds nothing, and "CLOSE" leaves /a and /b pending for the first "SHOW". The
    // second finds none left. Lower-case "show" is a path, and " SHOW " is a command once trimmed.
    for (const char* line : {"  /a  ", "", "/b", "CLOSE", "SHOW", "SHOW", "show", " SHOW "}) reader.take_line(line);
    EXPECT_EQ(recorder.actions, (Lines{"close", "show [/a] [/b]", "show", "show [show]"}));
}

}  // namespace
}  // namespace norvex::preview
