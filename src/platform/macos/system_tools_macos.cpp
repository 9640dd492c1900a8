// Runs the macOS system tools as child processes; the walker calls these from every pool thread at once.
#include "platform/macos/system_tools.hpp"

#include "base/unicode.hpp"
#include "sys/process_spawn.hpp"

namespace norvex {

namespace {

class ChildProcessTools final : public SystemTools {
public:
    std::string preferred_languages() const override {
        auto run = sys::run_capturing_output({"/usr/bin/defaults", "read", "-g", "AppleLanguages"});
        if (!run || !unicode::is_valid_utf8(run->output)) return {};
        return std::move(run->output);
    }

    std::optional<std::string> strings_file_as_plist(const std::string& path) const override {
        auto run = sys::run_capturing_output({"/usr/bin/plutil", "-convert", "xml1", "-o", "-", path});
        if (!run || run->exit_code != 0) return std::nullopt;
        return std::move(run->output);
    }
};

}  // namespace

const SystemTools& platform_system_tools() {
    static const ChildProcessTools tools;
    return tools;
}

}  // namespace norvex
