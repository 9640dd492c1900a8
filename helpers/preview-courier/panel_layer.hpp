// What preview-courier needs of the window system and the preview panel: the main queue and its loop,
// the application's activation, the frontmost application, the shared preview panel (which may be
// missing), the key-down monitor, the window-will-close notification and the termination signal.
// The program's own logic (preview_courier.hpp) is written against this interface alone; the headless
// implementation (headless_panel_layer.hpp) stands in for the window system on Linux.
//
// Threads: post_to_main() may be called from any thread; everything else only on the main thread, and
// every handler given here is called on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace norvex::preview {

// Key code of the space bar in key-down events.
inline constexpr uint16_t kSpaceKeyCode = 49;

// The panel's data source: what it asks to learn which items to show.
class PreviewItems {
public:
    virtual ~PreviewItems() = default;
    virtual size_t number_of_preview_items() const = 0;
    // The file path of the item at index, made into a file URL by the layer; nothing past the end.
    virtual std::optional<std::string_view> preview_panel(size_t index) const = 0;
};

// A running application, as the layer found it. Owned by whoever keeps it; it stays valid (if no longer
// running, activating it does nothing) for as long as it is kept.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    // Brings the application to the front, with no options.
    virtual void activate() = 0;
};

// The shared preview panel. Owned by the layer and alive as long as the layer.
class PreviewPanel {
public:
    virtual ~PreviewPanel() = default;
    // Sets both the panel's data source and its delegate. The items must outlive the panel's use of them.
    virtual void set_data_source(PreviewItems* items) = 0;
    virtual void set_current_index(size_t index) = 0;
    virtual void refresh_current_item() = 0;
    virtual void make_key_and_order_front() = 0;
    // Asks the panel to close; an open panel then sends the window-will-close notification.
    virtual void close() = 0;
};

// Answers whether a key-down event is taken (true: it goes nowhere else) or passes on.
using KeyDownHandler = std::function<bool(uint16_t key_code)>;
// Told, before a window of the application closes, whether that window is the preview panel.
using WindowWillCloseHandler = std::function<void(bool is_preview_panel)>;

class PanelLayer {
public:
    virtual ~PanelLayer() = default;

    virtual void post_to_main(std::function<void()> task) = 0;
    // Runs the main loop until terminate() (a system whose own termination ends the process never
    // returns from it).
    virtual void run_main_loop() = 0;
    // Ends the main loop once the task that calls it returns; nothing queued after it runs.
    virtual void terminate() = 0;

    // No Dock icon and no menu bar of its own.
    virtual void set_accessory_activation_policy() = 0;
    // The shared panel, made at the first call; null where the system has none.
    virtual PreviewPanel* shared_preview_panel() = 0;
    // Null when no application is frontmost.
    virtual std::shared_ptr<RunningApplication> frontmost_application() = 0;
    virtual void activate_ignoring_other_apps() = 0;

    virtual void install_key_down_monitor(KeyDownHandler handler) = 0;
    virtual void observe_window_will_close(WindowWillCloseHandler handler) = 0;
    // Runs `task` on the main queue each time SIGTERM arrives; the signal handler itself does no work.
    virtual Result<void> on_termination_signal(std::function<void()> task) = 0;
};

}  // namespace norvex::preview
