// No system tools to ask here: there is no preferred-language list (the environment decides), and a
// strings file is handed over as it is, since the property-list reader understands its text forms itself.
#include "platform/macos/system_tools.hpp"
#include "sys/files.hpp"

namespace norvex {

namespace {

class InProcessTools final : public SystemTools {
public:
    std::string preferred_languages() const override { return {}; }

    std::optional<std::string> strings_file_as_plist(const std::string& path) const override {
        auto bytes = sys::read_file(path);
        if (!bytes) return std::nullopt;
        return std::move(bytes).value();
    }
};

}  // namespace

const SystemTools& platform_system_tools() {
    static const InProcessTools tools;
    return tools;
}

}  // namespace norvex
