/*
 * Checks the courier's two macOS property lists, the bundle information and the entitlements, by
 * parsing the files that the build's path macros name. Besides comparing values, each test checks
 * the number of entries, so a key added to a list fails until the test is updated.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <map>
#include <memory>
#include <string>

#include "sys/files.hpp"

namespace norvex::agenda {
namespace {

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// Returns null when reading or parsing fails, so callers assert on the result before using it. The
// read check is an EXPECT because a fatal assertion cannot be used in a function that returns a
// value.
PlistPtr read_plist(const char* path) {
    auto bytes = sys::read_file(path);
    EXPECT_TRUE(bytes.ok()) << path;
    plist_t root = nullptr;
    if (bytes) plist_from_xml(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    return PlistPtr(root, &plist_free);
}

// A missing key and a wrong type both give the placeholder, which then shows up as a mismatch for
// that key. The node belongs to dict and must not be freed here.
std::string string_value(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    return std::string(value, length);
}

bool is_true(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

TEST(AgendaBundleFiles, info_plist_names_the_program_and_its_calendar_use) {
    const PlistPtr info = read_plist(AGENDA_COURIER_INFO_PLIST);
    ASSERT_NE(info, nullptr);
    const std::map<std::string, std::string> strings = {
        {"CFBundleDisplayName", "Quelmar"},
        {"CFBundleExecutable", "agenda-courier"},
        {"CFBundleIdentifier", "com.quelmar.agenda-courier"},
        {"CFBundleName", "Quelmar"},
        {"CFBundlePackageType", "APPL"},
        {"NSCalendarsFullAccessUsageDescription",
         "Quelmar needs full calendar access to read system events and prepare automation suggestions."},
        {"NSCalendarsUsageDescription",
         "Quelmar needs calendar access to read system events and prepare automation suggestions."},
    };
    for (const auto& [key, value] : strings) EXPECT_EQ(string_value(info.get(), key.c_str()), value) << key;
    EXPECT_TRUE(is_true(info.get(), "LSUIElement"));
    // Seven strings plus LSUIElement make eight entries.
    EXPECT_EQ(plist_dict_get_size(info.get()), strings.size() + 1);
}

TEST(AgendaBundleFiles, entitlements_grant_calendar_access_only) {
    const PlistPtr entitlements = read_plist(AGENDA_COURIER_ENTITLEMENTS);
    ASSERT_NE(entitlements, nullptr);
    EXPECT_TRUE(is_true(entitlements.get(), "com.apple.security.personal-information.calendars"));
    EXPECT_EQ(plist_dict_get_size(entitlements.get()), 1u);
}

}  // namespace
}  // namespace norvex::agenda
