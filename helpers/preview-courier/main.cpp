// preview-courier: runs the preview-panel logic for the file paths the host writes to standard input, over
// the panel layer without a window (the one this tree has), which keeps the panel's state and shows nothing.
#include <cstdlib>

#include "preview-courier/headless_panel_layer.hpp"
#include "preview-courier/preview_courier.hpp"

int main() {
    using namespace norvex;
    Result<std::unique_ptr<preview::HeadlessPanelLayer>> layer = preview::HeadlessPanelLayer::from_environment();
    if (!layer) {
        // Only a test run sets the channel variable, so only a broken test set-up ever reaches this.
        (void)sys::InheritedStream::standard_error().write_all(layer.error() + '\n');
        return 1;
    }
    // The product writes nothing to standard error, not even when it cannot start.
    const bool ran = preview::run_preview_courier(**layer).ok();
    // The input thread may still be reading and queueing work for the layer, so the process ends here
    // without destroying it, as the application's own termination does.
    std::exit(ran ? 0 : 1);
}
