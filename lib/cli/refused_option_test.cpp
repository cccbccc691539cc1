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

TEST(RefusedOption, ListsTheCandidatesOfAnAmbiguousPrefix) {
  EXPECT_EQ(ambiguous_option_candidates("--re", kOptions), "--registers, --reset");
  EXPECT_EQ(ambiguous_option_candidates("--r=1", kOptions), "--registers, --reset, --rate");
  EXPECT_EQ(ambiguous_option_candidates("--reg", kOptions), "");   // one match
  EXPECT_EQ(ambiguous_option_candidates("--rate", kOptions), "");  // exact
  EXPECT_EQ(ambiguous_option_candidates("--zz", kOptions), "");    // unknown
  EXPECT_EQ(ambiguous_option_candidates("-r", kOptions), "");
}

}  // namespace
