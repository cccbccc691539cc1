#include "lib/cli/refused_option.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RefusedOption, FindsTheOptionBeingReadPastPermutedOperands) {
  char a0[] = "tool", a1[] = "file", a2[] = "more", a3[] = "--tid", a4[] = "-n";
  char *argv[] = {a0, a1, a2, a3, a4, nullptr};
  EXPECT_STREQ(option_being_read(argv, 5, 1), "--tid");
  EXPECT_STREQ(option_being_read(argv, 5, 3), "--tid");
  EXPECT_STREQ(option_being_read(argv, 5, 4), "-n");
}

}  // namespace
