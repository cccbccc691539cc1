#include "lib/cli/refused_option.hpp"

#include <gtest/gtest.h>

namespace {

const option kOptions[] = {{"registers", no_argument, nullptr, 'r'},
                           {"reset", no_argument, nullptr, 'R'},
                           {"rate", required_argument, nullptr, 'a'},
                           {"tid", required_argument, nullptr, 't'},
                           {nullptr, 0, nullptr, 0}};

TEST(RefusedOption, NamesLongOptionsAsTypedAndLettersByOptopt) {
  EXPECT_EQ(refused_option("--tid"), "--tid");
  EXPECT_EQ(refused_option("--bogus=1"), "--bogus=1");
  optopt = 'x';
  EXPECT_EQ(refused_option("-vx"), "-x");
}

TEST(RefusedOption, FindsTheOptionBeingReadPastPermutedOperands) {
  char a0[] = "tool", a1[] = "file", a2[] = "more", a3[] = "--tid", a4[] = "-n";
  char *argv[] = {a0, a1, a2, a3, a4, nullptr};
  EXPECT_STREQ(option_being_read(argv, 5, 1), "--tid");
  EXPECT_STREQ(option_being_read(argv, 5, 3), "--tid");
  EXPECT_STREQ(option_being_read(argv, 5, 4), "-n");
}

TEST(RefusedOption, ListsTheCandidatesOfAnAmbiguousPrefix) {
  EXPECT_EQ(ambiguous_option_candidates("--re", kOptions), "--registers, --reset");
  EXPECT_EQ(ambiguous_option_candidates("--r=1", kOptions), "--registers, --reset, --rate");
  EXPECT_EQ(ambiguous_option_candidates("--reg", kOptions), "");   // one match
  EXPECT_EQ(ambiguous_option_candidates("--rate", kOptions), "");  // exact
  EXPECT_EQ(ambiguous_option_candidates("--zz", kOptions), "");    // unknown
  EXPECT_EQ(ambiguous_option_candidates("-r", kOptions), "");
}

}  // namespace
