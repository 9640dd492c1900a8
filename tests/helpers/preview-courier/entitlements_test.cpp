// The signature's entitlements are the host's decision: the file must hold exactly these keys, all true.
#include <plist/plist.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

TEST(Entitlements, lists_exactly_the_hosts_keys_each_true) {
    std::ifstream file(PREVIEW_COURIER_ENTITLEMENTS, std::ios::binary);
    ASSERT_TRUE(file) << PREVIEW_COURIER_ENTITLEMENTS;
    std::stringstream xml;
    xml << file.rdbuf();
    const std::string text = xml.str();

    plist_t root = nullptr;
    // The parser takes the length separately and builds its own tree, which plist_free releases
    // below.
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);

    std::map<std::string, bool> entries;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        // The iterator has no end test; a null key marks the end of the dictionary.
        if (key == nullptr) break;
        uint8_t flag = 0;
        // A value that is not a boolean leaves the flag at 0, so a string such as "true" is
        // recorded as false and fails the comparison.
        if (plist_get_node_type(value) == PLIST_BOOLEAN) plist_get_bool_val(value, &flag);
        entries[key] = flag != 0;
        // The key is a copy the caller must free, while the value still belongs to the tree and
        // must not be freed here.
        free(key);
    }
    free(it);
    plist_free(root);

    const std::map<std::string, bool> expected = {
        {"com.apple.security.cs.allow-jit", true},
        {"com.apple.security.device.audio-input", true},
        {"com.apple.security.device.bluetooth", true},
        {"com.apple.security.device.camera", true},
        {"com.apple.security.device.print", true},
        {"com.apple.security.device.usb", true},
        {"com.apple.security.personal-information.location", true},
    };
    // Comparing whole maps catches an extra key as well as a missing one.
    EXPECT_EQ(entries, expected);
}

}  // namespace
