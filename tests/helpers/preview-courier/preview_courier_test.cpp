// The main-thread behaviour over the headless layer, driven directly, for what the program cannot show
// end to end: a system without a preview panel, other windows closing, and the data source's edges.
#include "preview-courier/preview_courier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preview-courier/headless_panel_layer.hpp"

namespace norvex::preview {
namespace {

using Lines = std::vector<std::string>;

struct Courier {
    explicit Courier(bool has_panel)
        : layer([this](std::string_view event) { events.emplace_back(event); }, has_panel),
          courier(layer, [this] { events.emplace_back("CLOSED"); }) {
        layer.install_key_down_monitor([this](uint16_t key_code) { return courier.key_down(key_code); });
        layer.observe_window_will_close([this](bool is_panel) { courier.window_will_close(is_panel); });
    }

    Lines take_events() { return std::exchange(events, {}); }

    Lines events;
    HeadlessPanelLayer layer;
    PreviewCourier courier;
};

TEST(PreviewCourier, without_a_shared_panel_show_only_replaces_the_items) {
    Courier c(false);
    c.layer.bring_to_front("Finder");
    c.courier.show_for_caller({"/tmp/a", "/tmp/b"});
    EXPECT_EQ(c.courier.number_of_preview_items(), 2u);
    c.courier.close_preview();
    c.layer.press_key(kSpaceKeyCode);
    EXPECT_EQ(c.take_events(), (Lines{"frontmost Finder", "key 49 passed"}));
}

TEST(PreviewCourier, only_the_panel_it_opened_closing_is_announced) {
    Courier c(true);
    c.courier.show_for_caller({"/tmp/a"});
    c.layer.other_window_closes();
    c.layer.user_closes_panel();
    c.layer.user_closes_panel();
    c.courier.close_preview();
    // No application was frontmost at "SHOW", so none is activated after the close.
    EXPECT_EQ(c.take_events(), (Lines{"activate-self", "open", "CLOSED"}));
}

TEST(PreviewCourier, show_without_paths_leaves_the_panel_alone) {
    Courier c(true);
    c.courier.show_for_caller({});
    EXPECT_EQ(c.take_events(), Lines{});
    c.courier.show_for_caller({"/tmp/a"});
    c.courier.show_for_caller({});
    c.layer.report_items();
    EXPECT_EQ(c.take_events(), (Lines{"activate-self", "open", "items 0"}));
}

TEST(PreviewCourier, the_data_source_answers_nothing_past_its_items) {
    Courier c(true);
    c.courier.show_preview({"/tmp/a", "/tmp/b"});
    EXPECT_EQ(c.courier.preview_panel(1), "/tmp/b");
    EXPECT_EQ(c.courier.preview_panel(2), std::nullopt);
}

}  // namespace
}  // namespace norvex::preview
