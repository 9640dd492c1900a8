// preview-courier's main-thread state and behaviour: the items the panel shows, whether the program has
// the panel open, the application to give the focus back to, and what "SHOW", "CLOSE", the space bar and
// the panel's closing do to them. PreviewCourier lives on the main thread and is used only there; it
// borrows the layer, which must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "preview-courier/panel_layer.hpp"

namespace norvex::preview {

class PreviewCourier final : public PreviewItems {
public:
    // announce_closed writes the "CLOSED" line; it is called once for every close of a panel we opened.
    PreviewCourier(PanelLayer& layer, std::function<void()> announce_closed)
        : layer_(layer), announce_closed_(std::move(announce_closed)) {}

    // The main-thread task of "SHOW": remembers the frontmost application, then shows the paths.
    void show_for_caller(std::vector<std::string> paths);
    void show_preview(std::vector<std::string> paths);
    void close_preview();

    // The key-down monitor: true when the event is taken.
    bool key_down(uint16_t key_code);
    void window_will_close(bool is_preview_panel);

    size_t number_of_preview_items() const override { return current_urls_.size(); }
    std::optional<std::string_view> preview_panel(size_t index) const override;

private:
    PanelLayer& layer_;
    std::function<void()> announce_closed_;
    // The panel's items, kept as the file-system paths their URLs are made from.
    std::vector<std::string> current_urls_;
    bool is_showing_ = false;
    std::shared_ptr<RunningApplication> caller_app_;
};

// Sets the program up on the main thread (accessory policy, the shared panel, key monitor, close
// observer, the input thread over standard input, the termination signal) and runs the main loop until
// the end of input or SIGTERM; fails at once when set-up fails. The input thread is never joined and may
// still be reading afterwards: the caller ends the process without destroying the layer.
Result<void> run_preview_courier(PanelLayer& layer);

}  // namespace norvex::preview
