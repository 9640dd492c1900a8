// preview-courier run end to end, as the host runs it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "courier_process.hpp"
#include "support/signal_takers.hpp"

namespace norvex::preview::testing {
namespace {

using Lines = std::vector<std::string>;

// The program brings itself to the front and opens the panel.
void expect_panel_opened(CourierProcess& courier) {
    EXPECT_EQ(courier.next_event(), "activate-self");
    EXPECT_EQ(courier.next_event(), "open");
}

// Ends the input and checks that the program ends by itself with nothing more said anywhere.
void expect_quiet_end(CourierProcess& courier) {
    courier.close_input();
    EXPECT_EQ(courier.wait_for_exit(), 0);
    EXPECT_EQ(courier.rest_of_output(), "");
    EXPECT_EQ(courier.rest_of_events(), "");
    EXPECT_EQ(courier.error_output(), "");
}

TEST(PreviewCourierProgram, shows_trimmed_paths_and_a_second_show_only_empties_the_items) {
    CourierProcess courier;
    courier.bring_to_front("Finder");
    courier.write_input(" \t/tmp/first file.txt  \r\n\n/tmp/second\nSHOW\n");
    expect_panel_opened(courier);
    EXPECT_EQ(courier.items(), (Lines{"items 2", "item /tmp/first file.txt", "item /tmp/second"}));

    // The panel is not touched by the second "SHOW": the next thing it hears of is the close. That
    // "SHOW" still took the caller, and the program itself was in front then, having opened the panel.
    courier.write_input("SHOW\nCLOSE\n");
    EXPECT_EQ(courier.next_event(), "close");
    EXPECT_EQ(courier.next_output_line(), "CLOSED");
    EXPECT_EQ(courier.next_event(), "activate preview-courier");
    EXPECT_EQ(courier.items(), (Lines{"items 0"}));
    expect_quiet_end(courier);
}

TEST(PreviewCourierProgram, show_while_open_replaces_the_items_and_closing_returns_to_the_last_caller) {
    CourierProcess courier;
    courier.bring_to_front("Finder");
    courier.write_input("/tmp/a\nSHOW\n");
    expect_panel_opened(courier);

    courier.bring_to_front("Mail");
    courier.write_input("/tmp/b\n/tmp/c\nSHOW\n");
    EXPECT_EQ(courier.next_event(), "index 0");
    EXPECT_EQ(courier.next_event(), "refresh");
    EXPECT_EQ(courier.items(), (Lines{"items 2", "item /tmp/b", "item /tmp/c"}));

    courier.act("close-panel");
    EXPECT_EQ(courier.next_output_line(), "CLOSED");
    EXPECT_EQ(courier.next_event(), "activate Mail");
    // Closed now, so the space bar reaches the application like any other key.
    courier.act("key 49");
    EXPECT_EQ(courier.next_event(), "key 49 passed");
    expect_quiet_end(courier);
}

TEST(PreviewCourierProgram, close_keeps_the_pending_paths_and_space_closes_once) {
    CourierProcess courier;
    courier.bring_to_front("Finder");
    // "CLOSE" with nothing shown says nothing; "show" is a path, not the command.
    courier.write_input("/tmp/kept\nCLOSE\nshow\nSHOW\n");
    expect_panel_opened(courier);
    EXPECT_EQ(courier.items(), (Lines{"items 2", "item /tmp/kept", "item show"}));

    courier.act("key 49");
    EXPECT_EQ(courier.next_event(), "close");
    EXPECT_EQ(courier.next_output_line(), "CLOSED");
    EXPECT_EQ(courier.next_event(), "activate Finder");
    EXPECT_EQ(courier.next_event(), "key 49 taken");
    courier.act("key 49");
    EXPECT_EQ(courier.next_event(), "key 49 passed");
    expect_quiet_end(courier);
}

TEST(PreviewCourierProgram, a_last_line_without_line_break_is_carried_out_before_the_end) {
    CourierProcess courier;
    courier.write_input("/tmp/a\nSHOW");
    courier.close_input();
    expect_panel_opened(courier);
    expect_quiet_end(courier);
}

TEST(PreviewCourierProgram, sigterm_ends_the_program_while_its_input_is_open) {
    CourierProcess courier;
    courier.bring_to_front("Finder");
    courier.write_input("/tmp/a\nSHOW\n");
    expect_panel_opened(courier);
#ifdef __linux__
    // The watch's own thread alone: another one may never act on the signal.
    EXPECT_EQ(norvex::testing::threads_taking_signal(courier.pid(), SIGTERM), 1);
#endif
    courier.send_signal(SIGTERM);
    EXPECT_EQ(courier.wait_for_exit(), 0);
    EXPECT_EQ(courier.rest_of_output(), "");
    EXPECT_EQ(courier.error_output(), "");
}

TEST(PreviewCourierProgram, huge_and_invalid_utf8_lines_reach_the_panel_as_given) {
    CourierProcess courier;
    const std::string huge = "/tmp/" + std::string(4 << 20, 'x');
    const std::string invalid = "/tmp/\xff\xfe \x80\xc3(";
    courier.write_input(huge + "\n" + invalid + "\nSHOW\n");
    expect_panel_opened(courier);
    const Lines items = courier.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "items 2");
    EXPECT_TRUE(items[1] == "item " + huge) << "the long path came back with " << items[1].size() << " bytes";
    EXPECT_EQ(items[2], "item " + invalid);

    // The input is still read after them.
    courier.write_input("CLOSE\n");
    EXPECT_EQ(courier.next_event(), "close");
    EXPECT_EQ(courier.next_output_line(), "CLOSED");
    expect_quiet_end(courier);
}

}  // namespace
}  // namespace norvex::preview::testing
