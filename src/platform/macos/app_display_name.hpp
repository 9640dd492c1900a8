// The display name of an application bundle: the localized name for the user's language when the bundle
// has one, else the name in its Info.plist, and nothing when the name only repeats the bundle's file stem.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/system_tools.hpp"

namespace norvex {

// The language to look for: the first line of the preferred-languages output that holds a double quote
// or a '-', stripped of blanks, quotes and commas; failing that, env_language up to its first '.'.
std::string preferred_language(std::string_view languages_output, std::string_view env_language);

// The ".lproj" directory names tried for a language, most specific first (zh-Hans-CN gives
// zh-Hans-CN.lproj, zh-Hans.lproj, zh.lproj, zh_Hans_CN.lproj).
std::vector<std::string> lproj_candidates(std::string_view language);

// The display name of the application bundle at app, or none. Every failure along the way just moves on
// to the next source. Reads LANG and LC_ALL.
std::optional<std::string> read_app_display_name(const std::string& app, const SystemTools& tools);

}  // namespace norvex
