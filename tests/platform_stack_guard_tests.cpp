// Tests of the stack protector's guard that every Windows binary of the build defines for itself
// (platform/stack_guard_win32.cpp): set by the program's start-up, before its tests run.
#include <stdint.h>

#include <gtest/gtest.h>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// The value the binary is built with ends in a non-zero byte; only the start-up's own value has
// the zero byte that stops a string overrun, so a guard left unset fails here.
TEST(StackGuardTest, SetAtStartWithAZeroFirstByte) {
    EXPECT_EQ(__stack_chk_guard & 0xFF, 0u);
    EXPECT_NE(__stack_chk_guard, 0u);
}

}  // namespace
