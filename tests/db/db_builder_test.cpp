#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db_builder.hpp"
#include "db/path_index.hpp"

namespace norvex {
namespace {

// Names whose lower-case forms are shorter, longer or as long as they are, over enough entries for the
// arena to be laid out in many pieces.
std::string name_for(size_t i) {
    switch (i % 7) {
        case 0: return "File_" + std::to_string(i) + ".TXT";
        case 1: return "\xC4\xB0" "stanbul" + std::to_string(i);  // U+0130 grows by one byte
        case 2: return "\xCE\x9F\xCE\xA3" + std::to_string(i);
        case 3: return "bad\xFF" + std::to_string(i);              // one byte becomes three
        case 4: return i == 4 ? std::string(70000, 'Q') : "d";    // a name past the 16-bit length
        default: return "Mixed" + std::to_string(i);
    }
}

TEST(FillLowerNames, lays_out_files_then_directories_as_appended_one_by_one) {
    MftDatabase db;
    constexpr size_t kEntries = 50'000;
    for (size_t i = 0; i < kEntries; ++i) {
        const std::string name = name_for(i);
        CompactEntry e;
        e.frn = i + 1;
        e.name_offset = static_cast<uint32_t>(db.names.size());
        e.name_len = static_cast<uint16_t>(std::min<size_t>(name.size(), 65535));
        db.names.insert(db.names.end(), name.begin(), name.end());
        (i % 3 == 0 ? db.dirs : db.files).push_back(e);
    }
    ASSERT_TRUE(fill_lower_names(db).ok());

    std::vector<char> expected;
    const std::string_view names(db.names.data(), db.names.size());
    for (const auto* entries : {&db.files, &db.dirs}) {
        for (const CompactEntry& e : *entries) {
            auto span = push_lower_name(names.substr(e.name_offset, e.name_len), expected);
            ASSERT_TRUE(span.ok());
            ASSERT_EQ(e.lower_offset, span->offset) << e.frn;
            ASSERT_EQ(e.lower_len, span->length) << e.frn;
        }
    }
    EXPECT_TRUE(db.names_lower == expected);
}

}  // namespace
}  // namespace norvex
