#include "sys/loaded_module.hpp"

#include <gtest/gtest.h>

namespace norvex::sys {
namespace {

// The module is loaded again by every host environment that asks for it, and pins itself each time.
TEST(LoadedModule, pinning_succeeds_and_may_be_repeated) {
    for (int load = 0; load < 2; ++load) {
        auto pinned = pin_current_module();
        EXPECT_TRUE(pinned) << pinned.error();
    }
}

}  // namespace
}  // namespace norvex::sys
