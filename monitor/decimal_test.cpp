// The report-line number writers against std::to_chars, exhaustively where
// the range is small and at every power of ten and its neighbours.

#include "monitor/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

namespace {

std::string reference(uint32_t v) {
  char text[16];
  return std::string(text, std::to_chars(text, text + 16, v).ptr);
}

std::vector<uint32_t> edgeValues() {
  std::vector<uint32_t> values = {0, 4294967295u, 4294967294u, 2147483648u, 2147483647u};
  for (uint64_t power = 1; power <= 1000000000; power *= 10) {
    for (int64_t d = -2; d <= 2; ++d) {
      if (static_cast<int64_t>(power) + d >= 0) {
        values.push_back(static_cast<uint32_t>(power + d));
      }
    }
  }
  for (int bit = 0; bit < 32; ++bit) {
    values.push_back(uint32_t{1} << bit);
    values.push_back((uint32_t{1} << bit) - 1);
  }
  return values;
}

TEST(DecimalTest, NumbersMatchToChars) {
  std::vector<uint32_t> values = edgeValues();
  for (uint32_t v = 0; v < 200000; ++v) {
    values.push_back(v);
  }
  for (uint32_t v : values) {
    char out[32];
    EXPECT_EQ(std::string(out, decimal::putNumber(out, v)), reference(v)) << v;
    EXPECT_EQ(decimal::digitCount(v), reference(v).size()) << v;
    if (v < 100000000) {
      std::string padded = reference(v);
      padded.insert(0, 8 - padded.size(), '0');
      EXPECT_EQ(std::string(out, decimal::putEightDigits(out, v)), padded) << v;
    }
    if (v < 256) {
      EXPECT_EQ(std::string(out, decimal::putSmallNumber(out, v)), reference(v) + " ") << v;
    }
  }
}

TEST(DecimalTest, PairsAndQuadsMatchToChars) {
  const std::vector<uint32_t> edges = edgeValues();
  for (uint32_t a : edges) {
    for (uint32_t b : edges) {
      char out[48];
      ASSERT_EQ(std::string(out, decimal::putTwoNumbers(out, a, b)),
                reference(a) + " " + reference(b))
          << a << " " << b;
    }
  }
  const auto four = [](uint32_t v) {
    std::string s = reference(v);
    return std::string(4 - s.size(), '0') + s;
  };
  for (uint32_t v = 0; v < 10000; ++v) {
    const uint32_t w = 9999 - v, x = v * 7919 % 10000, y = v / 3;
    uint64_t ab, cd;
    decimal::fourDigitsOfFour(v, w, x, y, &ab, &cd);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(&ab), 8), four(v) + four(w)) << v;
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(&cd), 8), four(x) + four(y)) << v;
  }
}

} // namespace
