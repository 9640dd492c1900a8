// The console search: a search term asked of the running daemon, or, when none answers, of the one volume
// scanned directly; the paths (or one JSON document) on standard output, summaries and errors on standard
// error. Also the count formatting the maintenance subcommands share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/transport.hpp"
#include "quelmar-search/backends.hpp"
#include "quelmar-search/console.hpp"

namespace norvex::quelmar {

// The daemon is given as long as the add-on gives it, but the reply may be as long as the user's -n asks
// for, so no byte bound; a line past protocol::kMaxReplyLine still ends it.
inline constexpr transport::Limits kConsoleLimits{std::chrono::seconds(30), UINT64_MAX};
// A refresh may rebuild every volume before it answers.
inline constexpr transport::Limits kConsoleRefreshLimits{std::chrono::minutes(30), UINT64_MAX};

// Decimal digits with "," between groups of three from the right: 1234567 is "1,234,567".
std::string format_count(uint64_t count);

// The root text of a drive letter as typed: the letter followed by ":\".
std::string root_text(char drive);

// The "--json" document, pretty-printed in its members' (alphabetical) order and ended by a line feed.
// Bytes that are not UTF-8 in the term or a path become U+FFFD.
std::string search_document(std::string_view term, char drive, std::string_view source,
                            std::span<const std::string> paths, uint64_t total_found, double elapsed_ms);

// The whole console search; the process's exit status (1 only when the direct scan fails).
int console_search(const std::string& term, char drive, uint64_t max, bool json, Console& console,
                   const VolumeScanner& scan_volume);

}  // namespace norvex::quelmar
