// The two macOS system tools the application display-name lookup relies on, behind one seam: on macOS
// they are run as child processes; elsewhere the same answers are produced in-process. Implementations
// are stateless and safe to call from every walker thread at once.
#pragma once

#include <optional>
#include <string>

namespace norvex {

class SystemTools {
public:
    virtual ~SystemTools() = default;

    // The output of "/usr/bin/defaults read -g AppleLanguages" (the user's preferred languages); empty
    // when the tool cannot be run or its output is not UTF-8. Its exit status is not looked at.
    virtual std::string preferred_languages() const = 0;

    // The strings file at path converted to a property-list document (what "/usr/bin/plutil -convert
    // xml1 -o - <path>" prints); none when the conversion cannot run or does not succeed.
    virtual std::optional<std::string> strings_file_as_plist(const std::string& path) const = 0;
};

// The implementation for the platform this build runs on.
const SystemTools& platform_system_tools();

}  // namespace norvex
