/*
 * Simulates the preview panel, the running applications and the user's actions in memory, and
 * reports what happens as event lines. Calls from the program change the state and go to record_;
 * injected actions arrive on a reader thread, are posted to the main queue and pass through
 * perform to the same methods that can be called directly. Panel and Application refer back to the
 * layer for its recorder and the frontmost name, so neither may be used after the layer is gone.
 * Handlers must be installed before the actions they are to receive.
 */
#include "preview-courier/headless_panel_layer.hpp"

#include <charconv>
#include <exception>
#include <thread>
#include <utility>

#include "preview-courier/input_lines.hpp"
#include "sys/process.hpp"

namespace norvex::preview {
namespace {

constexpr std::string_view kSelfName = "preview-courier";

// Accepts only a whole text that fits 16 bits: 36 gives 36, while 36x, -1, 70000 and an empty text
// give nothing.
std::optional<uint16_t> parse_key_code(std::string_view text) {
    uint16_t code = 0;
    const char* end = text.data() + text.size();
    const auto [stop, parsed] = std::from_chars(text.data(), end, code);
    if (text.empty() || parsed != std::errc() || stop != end) return std::nullopt;
    return code;
}

}  // namespace

class HeadlessPanelLayer::Panel final : public PreviewPanel {
public:
    explicit Panel(HeadlessPanelLayer& layer) : layer_(layer) {}

    // The items are borrowed, not owned, so they must stay alive for as long as report_items may
    // read them.
    void set_data_source(PreviewItems* items) override { items_ = items; }
    void set_current_index(size_t index) override { layer_.record_("index " + std::to_string(index)); }
    void refresh_current_item() override { layer_.record_("refresh"); }
    void make_key_and_order_front() override {
        open_ = true;
        layer_.record_("open");
    }
    // The request is recorded even when the panel is not open, but the close handler hears of it
    // only if it was.
    void close() override {
        layer_.record_("close");
        close_if_open();
    }

    void close_if_open() {
        if (!open_) return;
        // Cleared before the handler runs, so a handler that calls close again does not trigger a
        // second notification.
        open_ = false;
        layer_.panel_will_close();
    }

    // Without a data source the count is 0. An item that has no path still gets its line, with
    // nothing after the blank, so the number of lines matches the count.
    void report_items() const {
        const size_t count = items_ ? items_->number_of_preview_items() : 0;
        layer_.record_("items " + std::to_string(count));
        for (size_t i = 0; i < count; ++i) layer_.record_("item " + std::string(items_->preview_panel(i).value_or("")));
    }

private:
    HeadlessPanelLayer& layer_;
    PreviewItems* items_ = nullptr;
    bool open_ = false;
};

class HeadlessPanelLayer::Application final : public RunningApplication {
public:
    Application(HeadlessPanelLayer& layer, std::string name) : layer_(layer), name_(std::move(name)) {}

    void activate() override {
        layer_.record_("activate " + name_);
        layer_.frontmost_ = name_;
    }

private:
    HeadlessPanelLayer& layer_;
    std::string name_;
};

HeadlessPanelLayer::HeadlessPanelLayer(EventSink record, bool has_panel, std::shared_ptr<sys::InheritedStream> channel)
    : record_(std::move(record)), channel_(std::move(channel)) {
    if (has_panel) panel_ = std::make_unique<Panel>(*this);
}

// Defined here because destroying panel_ needs the complete Panel type, which the header only
// declares.
HeadlessPanelLayer::~HeadlessPanelLayer() = default;

Result<std::unique_ptr<HeadlessPanelLayer>> HeadlessPanelLayer::from_environment() {
    const std::optional<std::string> fd = sys::env_var(kTestChannelVariable);
    // With no channel passed on, run_main_loop starts no reader thread.
    if (!fd) return std::make_unique<HeadlessPanelLayer>([](std::string_view) {}, true);
    Result<sys::InheritedStream> adopted = sys::InheritedStream::adopt(*fd);
    if (!adopted) return make_error(std::string(kTestChannelVariable) + ": " + adopted.error());
    // Shared because both the recorder and the reader thread hold on to the stream.
    auto channel = std::make_shared<sys::InheritedStream>(std::move(*adopted));
    auto record = [channel](std::string_view event) {
        // The test that reads the channel may be gone; the program goes on without it.
        (void)channel->write_all(std::string(event) + '\n');
    };
    return std::make_unique<HeadlessPanelLayer>(std::move(record), true, std::move(channel));
}

void HeadlessPanelLayer::run_main_loop() {
    if (channel_) {
        try {
            // Detached like the input thread: the process may end while it waits for the next action.
            std::thread([this, channel = channel_] {
                // One read may end in the middle of a line, so the splitter lives across reads.
                LineSplitter splitter;
                auto post_action = [this](std::string_view action) {
                    // The action is copied into a string, since the task runs later on the main
                    // thread, when the view may no longer be valid.
                    post_to_main([this, action = std::string(action)] { perform(action); });
                };
                char buffer[4096];
                for (;;) {
                    Result<size_t> n = channel->read_some(buffer);
                    // A failed read or the end of the stream stops only the injection of actions;
                    // the main queue keeps running.
                    if (!n || *n == 0) break;
                    splitter.feed(std::string_view(buffer, *n), post_action);
                }
            }).detach();
        } catch (const std::exception&) {
            // No injected actions then; the program itself runs as before.
        }
    }
    queue_.run();
}

PreviewPanel* HeadlessPanelLayer::shared_preview_panel() { return panel_.get(); }

// Each call makes a new object with its own copy of the name, so an application remembered earlier
// can still be activated after another one came to the front.
std::shared_ptr<RunningApplication> HeadlessPanelLayer::frontmost_application() {
    if (!frontmost_) return nullptr;
    return std::make_shared<Application>(*this, *frontmost_);
}

void HeadlessPanelLayer::activate_ignoring_other_apps() {
    record_("activate-self");
    frontmost_ = std::string(kSelfName);
}

Result<void> HeadlessPanelLayer::on_termination_signal(std::function<void()> task) {
    // The watch only posts the task, so it runs on the main queue like other work. If the start
    // fails, signal_watch_ stays as it was.
    Result<std::unique_ptr<sys::TerminationSignalWatch>> watch =
        sys::TerminationSignalWatch::start([this, task = std::move(task)] { post_to_main(task); });
    if (!watch) return std::move(watch).take_error();
    signal_watch_ = std::move(*watch);
    return {};
}

void HeadlessPanelLayer::press_key(uint16_t key_code) {
    // The handler runs before the key is recorded, so events it causes come first: a key that
    // closes the panel gives close and then the key line. Without a handler the key counts as
    // passed.
    const bool taken = key_down_ && key_down_(key_code);
    record_("key " + std::to_string(key_code) + (taken ? " taken" : " passed"));
}

// Records no close line, because that event stands for a request by the program; the handler is
// still told.
void HeadlessPanelLayer::user_closes_panel() {
    if (panel_) panel_->close_if_open();
}

void HeadlessPanelLayer::other_window_closes() {
    // False tells the handler that the closing window is not the preview panel.
    if (will_close_) will_close_(false);
}

void HeadlessPanelLayer::bring_to_front(std::optional<std::string> application) {
    frontmost_ = std::move(application);
    record_(frontmost_ ? "frontmost " + *frontmost_ : std::string("frontmost"));
}

void HeadlessPanelLayer::report_items() {
    if (panel_) {
        panel_->report_items();
    } else {
        record_("items 0");
    }
}

void HeadlessPanelLayer::panel_will_close() {
    if (will_close_) will_close_(true);
}

void HeadlessPanelLayer::perform(std::string_view action) {
    const size_t blank = action.find(' ');
    const std::string_view verb = action.substr(0, blank);
    // The test for npos matters: blank + 1 would wrap to 0 and make the whole action its own
    // argument, so frontmost alone would name an application. Only the first blank splits, which
    // lets a name contain blanks.
    const std::string_view argument = blank == std::string_view::npos ? std::string_view() : action.substr(blank + 1);
    if (verb == "key") {
        if (std::optional<uint16_t> code = parse_key_code(argument)) press_key(*code);
    } else if (verb == "close-panel") {
        user_closes_panel();
    } else if (verb == "close-window") {
        other_window_closes();
    } else if (verb == "frontmost") {
        bring_to_front(argument.empty() ? std::nullopt : std::optional<std::string>(argument));
    } else if (verb == "items") {
        report_items();
    }
}

}  // namespace norvex::preview
