/*
 * Compares the 64-bit FNV-1a hash and its text form with known values, and hashing in pieces with
 * hashing at once.
 */
#include "base/fnv.hpp"

#include <gtest/gtest.h>

namespace norvex {
namespace {

TEST(Fnv, matches_published_values_as_sixteen_lower_hex_digits) {
    struct Case {
        std::string_view input;
        std::string_view text;
    };
    const Case cases[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
        {std::string_view("a\0b", 3), "e5d29919042666b2"},
    };
    for (const Case& c : cases) EXPECT_EQ(fnv1a64_text(c.input), c.text) << c.input;
    // Small values are padded with zeros to the full sixteen digits.
    EXPECT_EQ(hash_text(0x1), "0000000000000001");
}

TEST(Fnv, streaming_equals_one_shot) {
    Fnv1a64 hash;
    hash.update("foo");
    // An empty piece must leave the running hash unchanged.
    hash.update("");
    hash.update("bar");
    EXPECT_EQ(hash.value(), fnv1a64("foobar"));
}

}  // namespace
}  // namespace norvex
