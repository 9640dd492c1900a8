/*
 * Exercises a text type that keeps short contents inside the object and longer ones outside it.
 * One table fixes the boundary, then copies, moves and assignments run with a source on either
 * side of it, and a growing vector relocates such texts.
 */
#include "base/small_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace norvex {
namespace {

TEST(SmallText, keeps_up_to_24_bytes_inline_and_longer_texts_whole) {
    struct Case {
        std::string text;
        bool inline_expected;
    };
    // The limit counts bytes, not characters: the Japanese name has 19 characters but 47 bytes, so
    // it is not inline. The explicit length 10 keeps the bytes behind the NUL.
    const Case cases[] = {
        {"", true},
        {"a.txt", true},
        {std::string(24, 'x'), true},
        {std::string(25, 'y'), false},
        {"名前が少し長いファイル名です.docx", false},
        {std::string("nul\0inside", 10), true},
    };
    for (const Case& c : cases) {
        const SmallText text(c.text);
        EXPECT_EQ(text.view(), c.text);
        EXPECT_EQ(text.is_inline(), c.inline_expected) << c.text;
    }
}

TEST(SmallText, copies_and_moves_leave_both_sides_usable) {
    for (const std::string& source : {std::string("short"), std::string(100, 'L')}) {
        SmallText original(source);
        SmallText copy = original;
        EXPECT_EQ(copy, original);
        SmallText moved = std::move(original);
        EXPECT_EQ(moved, source);
        EXPECT_TRUE(original.empty());

        // Starts beyond 24 bytes, so the first assignment has to replace heap contents.
        SmallText target("something else entirely, long enough for the heap");
        target = moved;
        EXPECT_EQ(target, source);
        target = std::move(copy);
        EXPECT_EQ(target, source);
        target = SmallText("x");
        EXPECT_EQ(target, "x");
        auto& same = target;
        target = same;
        EXPECT_EQ(target, "x");
    }
    std::vector<SmallText> grown;
    // Lengths 0 to 99 cross the inline limit while reallocation moves earlier elements.
    for (int i = 0; i < 100; ++i) grown.emplace_back(std::string(static_cast<size_t>(i), 'n'));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(grown[static_cast<size_t>(i)].size(), static_cast<size_t>(i));
}

}  // namespace
}  // namespace norvex
