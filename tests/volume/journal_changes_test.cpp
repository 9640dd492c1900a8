#include "volume/journal_changes.hpp"

#include <gtest/gtest.h>

namespace norvex {
namespace {

TEST(UsnChange, tag_is_the_variant_order) {
    const UsnChange changes[] = {
        {UsnChange::Create{1, 5, "a", false}},
        {UsnChange::Delete{1, 5, "a", false}},
        {UsnChange::Rename{1, 5, "a", 7, "b", false}},
        {UsnChange::Metadata{1, 5, "a", false}},
    };
    const UsnChangeKind kinds[] = {UsnChangeKind::Create, UsnChangeKind::Delete, UsnChangeKind::Rename,
                                   UsnChangeKind::Metadata};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(changes[i].kind(), kinds[i]);
    EXPECT_NE(changes[0], changes[1]);
}

}  // namespace
}  // namespace norvex
