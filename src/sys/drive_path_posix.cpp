#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "sys/drive_path.hpp"
#include "sys/process.hpp"
#include "sys/test_pipe_suffix.hpp"

namespace norvex::sys {
namespace {

// The test drive table, when a test configuration gives one: "C=<dir>;D=<dir>", pieces without a letter
// and '=' ignored. A letter that names a missing path is still a drive, one that cannot be read.
std::optional<std::string> test_drive_table() {
    if (!test_pipe_suffix()) return std::nullopt;
    return env_var("_MFT_TEST_DRIVE_MAP");
}

// The directory the table gives the letter, if any.
std::optional<std::string> table_entry(std::string_view table, char letter) {
    while (!table.empty()) {
        const size_t end = table.find(';');
        const std::string_view piece = table.substr(0, end);
        if (piece.size() >= 2 && piece[1] == '=' && unicode::ascii_upper(piece[0]) == letter) {
            return std::string(piece.substr(2));
        }
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> platform_drive_root(char letter) {
    letter = unicode::ascii_upper(letter);
    if (auto table = test_drive_table()) return table_entry(*table, letter);
    if (letter == 'C') return std::string("/");
    return std::nullopt;
}

uint32_t platform_drive_mask() {
    uint32_t mask = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (platform_drive_root(letter)) mask |= uint32_t{1} << (letter - 'A');
    return mask;
}

}  // namespace norvex::sys
