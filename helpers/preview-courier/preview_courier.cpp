/*
 * Carries input from a reading thread to panel state that only main-thread tasks change.
 * read_input calls PostToMain, which queues one task per action; those tasks call the courier,
 * which drives the panel. Closing takes two steps: close_preview asks the panel to close, and
 * window_will_close then updates the state, writes the line and gives the focus back. The handlers
 * are installed before the input thread starts, so they are in place when the first task runs.
 */
#include "preview-courier/preview_courier.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "preview-courier/input_lines.hpp"
#include "sys/files.hpp"
#include "sys/inherited_stream.hpp"

namespace norvex::preview {

void PreviewCourier::show_for_caller(std::vector<std::string> paths) {
    // Taken before show_preview, which may bring this program to the front and so change the
    // answer.
    caller_app_ = layer_.frontmost_application();
    show_preview(std::move(paths));
}

void PreviewCourier::show_preview(std::vector<std::string> paths) {
    current_urls_ = std::move(paths);
    // An empty list still replaces the old items, but it neither opens nor closes the panel.
    if (current_urls_.empty()) return;
    PreviewPanel* panel = layer_.shared_preview_panel();
    if (panel == nullptr) return;
    panel->set_data_source(this);
    if (is_showing_) {
        // Back to the first item, since the old index may not exist in the new list: index 3 means
        // nothing when two paths arrive.
        panel->set_current_index(0);
        panel->refresh_current_item();
        return;
    }
    layer_.activate_ignoring_other_apps();
    panel->make_key_and_order_front();
    is_showing_ = true;
}

void PreviewCourier::close_preview() {
    if (!is_showing_) return;
    // Only a request: the state changes when the panel's will-close notification arrives.
    if (PreviewPanel* panel = layer_.shared_preview_panel()) panel->close();
}

bool PreviewCourier::key_down(uint16_t key_code) {
    if (key_code != kSpaceKeyCode || !is_showing_) return false;
    close_preview();
    return true;
}

void PreviewCourier::window_will_close(bool is_preview_panel) {
    if (!is_preview_panel || !is_showing_) return;
    // Cleared before the announcement, so a repeated notification for the same close stops at the
    // check above and "CLOSED" is written once.
    is_showing_ = false;
    announce_closed_();
    if (caller_app_) caller_app_->activate();
}

std::optional<std::string_view> PreviewCourier::preview_panel(size_t index) const {
    if (index >= current_urls_.size()) return std::nullopt;
    return current_urls_[index];
}

namespace {

// The input thread's way to the main thread. It outlives the courier, but only ever queues tasks, and the
// main queue runs none once its loop has ended.
class PostToMain final : public InputActions {
public:
    PostToMain(PanelLayer& layer, PreviewCourier& courier) : layer_(layer), courier_(courier) {}

    void show(std::vector<std::string> paths) override {
        // The lambda is mutable because the list is moved twice, into the task and then out of it
        // into the courier.
        layer_.post_to_main([&courier = courier_, paths = std::move(paths)]() mutable {
            courier.show_for_caller(std::move(paths));
        });
    }
    void close() override {
        layer_.post_to_main([&courier = courier_] { courier.close_preview(); });
    }
    void end_of_input() override {
        layer_.post_to_main([&layer = layer_] { layer.terminate(); });
    }

private:
    PanelLayer& layer_;
    PreviewCourier& courier_;
};

}  // namespace

Result<void> run_preview_courier(PanelLayer& layer) {
    PreviewCourier helper(layer, [] { (void)sys::InheritedStream::standard_output().write_all("CLOSED\n"); });
    layer.set_accessory_activation_policy();
    (void)layer.shared_preview_panel();
    layer.install_key_down_monitor([&helper](uint16_t key_code) { return helper.key_down(key_code); });
    layer.observe_window_will_close([&helper](bool is_preview_panel) { helper.window_will_close(is_preview_panel); });
    // Before any thread of ours: those made afterwards leave the signal to the watch's own thread.
    if (Result<void> signal = layer.on_termination_signal([&layer] { layer.terminate(); }); !signal) return signal;
    try {
        // The thread is detached and can outlast this function, so it owns a copy of PostToMain
        // instead of referring to a local one.
        std::thread([actions = PostToMain(layer, helper)]() mutable {
            sys::InheritedStream input = sys::InheritedStream::standard_input();
            read_input(input, actions);
        }).detach();
    } catch (const std::exception&) {
        return make_error("cannot start the input thread");
    }
    layer.run_main_loop();
    return {};
}

}  // namespace norvex::preview
