/*
 * Picks the reason code for an error text and returns both in one record. The text is lower-cased
 * once, then tested group by group, by quoted system error numbers where the group has them and by
 * known phrases. The first group that matches decides, and a text that matches none counts as an
 * I/O error.
 */
#include "protocol/volume_error.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "base/unicode.hpp"
#include "sys/os_error_numbers.hpp"

namespace norvex {

namespace {

// Needles are compared with lower-cased text, so an entry holding an ASCII capital would never
// match.
constexpr std::array<std::string_view, 4> kPermissionTexts{"access is denied", "permission denied", "拒绝访问", "只读"};
constexpr std::array<std::string_view, 4> kStorageFullTexts{"not enough space", "no space left", "disk full",
                                                            "磁盘空间不足"};
constexpr std::array<std::string_view, 3> kCorruptTexts{"checksum", "corrupt", "损坏"};

constexpr std::string_view kOsErrorMark = "os error ";

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (std::string_view needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// Whether some "os error N" in the text has a number, read as a whole run of digits, that the predicate
// accepts. A run too long for 64 bits names no real error and is skipped.
bool contains_os_error(std::string_view text, bool (*accepts)(uint64_t)) {
    // Searching on from the next byte lets a later mark count when an earlier one has no digits or
    // a number that is refused.
    for (size_t at = text.find(kOsErrorMark); at != std::string_view::npos; at = text.find(kOsErrorMark, at + 1)) {
        size_t pos = at + kOsErrorMark.size();
        uint64_t number = 0;
        size_t digits = 0;
        bool overflow = false;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
            // Tested before multiplying, as the product would wrap: after 1844674407370955161 a
            // digit 5 still fits, a 6 does not.
            if (number > (UINT64_MAX - digit) / 10) overflow = true;
            number = number * 10 + digit;
        }
        if (digits > 0 && !overflow && accepts(number)) return true;
    }
    return false;
}

SearchStatusReasonCode classify(std::string_view lower) {
    // Order matters for mixed texts: "corrupt file: access is denied" yields Permission.
    if (contains_os_error(lower, sys::is_permission_error_number) || contains_any(lower, kPermissionTexts)) {
        return SearchStatusReasonCode::Permission;
    }
    if (contains_os_error(lower, sys::is_storage_full_error_number) || contains_any(lower, kStorageFullTexts)) {
        return SearchStatusReasonCode::StorageFull;
    }
    if (contains_any(lower, kCorruptTexts)) return SearchStatusReasonCode::CorruptState;
    return SearchStatusReasonCode::Io;
}

}  // namespace

VolumeError reason_code_for_error(std::string message) {
    SearchStatusReasonCode code = classify(unicode::ascii_lower(message));
    return VolumeError{std::move(message), true, code};
}

}  // namespace norvex
