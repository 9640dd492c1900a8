// The preview-panel layer without a window system, for Linux builds and the test suite. Its panel keeps
// only its state (open or not, data source, current index) and its applications only a name; what the
// program asks of the layer is recorded as event lines, and the user's actions (a key press, closing the
// panel or another window, another application coming to the front) are injected from outside.
//
// Test channel: when PREVIEW_COURIER_TEST_FD names an inherited descriptor (a socket), action lines are
// read from it on a thread of their own and carried out on the main queue, and event lines are written to
// it from the main thread:
//   actions:  "key <code>"  "close-panel"  "close-window"  "frontmost <name>" ("frontmost" alone: none)
//             "items" (report the data source)
//   events:   "accessory"  "activate-self"  "activate <name>"  "open"  "index <n>"  "refresh"  "close"
//             "key <code> taken" / "key <code> passed"  "frontmost <name>" / "frontmost"
//             "items <n>" followed by n lines "item <path>"
// The main queue and the termination signal are the product's own: MainQueue and the signal watch.
//
// Threads: as PanelLayer. The injecting methods below belong to the main thread too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "preview-courier/main_queue.hpp"
#include "preview-courier/panel_layer.hpp"
#include "sys/inherited_stream.hpp"
#include "sys/signal_watch.hpp"

namespace norvex::preview {

inline constexpr const char* kTestChannelVariable = "PREVIEW_COURIER_TEST_FD";

// Where the layer's event lines go (without their line break).
using EventSink = std::function<void(std::string_view event)>;

class HeadlessPanelLayer final : public PanelLayer {
public:
    // has_panel false stands for a system without a shared preview panel. `channel`, when given, is read
    // for actions once the main loop runs.
    HeadlessPanelLayer(EventSink record, bool has_panel, std::shared_ptr<sys::InheritedStream> channel = nullptr);

    // The layer of the program: events and actions over the test channel when the variable is set,
    // otherwise events are dropped. Fails when the variable does not name an open descriptor.
    static Result<std::unique_ptr<HeadlessPanelLayer>> from_environment();

    ~HeadlessPanelLayer() override;

    void post_to_main(std::function<void()> task) override { queue_.post(std::move(task)); }
    void run_main_loop() override;
    void terminate() override { queue_.stop(); }
    void set_accessory_activation_policy() override { record_("accessory"); }
    PreviewPanel* shared_preview_panel() override;
    std::shared_ptr<RunningApplication> frontmost_application() override;
    void activate_ignoring_other_apps() override;
    void install_key_down_monitor(KeyDownHandler handler) override { key_down_ = std::move(handler); }
    void observe_window_will_close(WindowWillCloseHandler handler) override { will_close_ = std::move(handler); }
    Result<void> on_termination_signal(std::function<void()> task) override;

    // The user's actions.
    void press_key(uint16_t key_code);
    void user_closes_panel();
    void other_window_closes();
    void bring_to_front(std::optional<std::string> application);
    void report_items();

    // Carries out one action line of the test channel; unknown lines are ignored.
    void perform(std::string_view action);

private:
    class Panel;
    class Application;
    void panel_will_close();

    EventSink record_;
    std::unique_ptr<Panel> panel_;
    std::optional<std::string> frontmost_;
    KeyDownHandler key_down_;
    WindowWillCloseHandler will_close_;
    MainQueue queue_;
    std::unique_ptr<sys::TerminationSignalWatch> signal_watch_;
    std::shared_ptr<sys::InheritedStream> channel_;
};

}  // namespace norvex::preview
