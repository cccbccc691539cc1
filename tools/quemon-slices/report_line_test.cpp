// The two roads of a report line must agree: the quick one that quemon's
// own lines take, and the careful one that judges every other line. A
// table of lines at the edges of each field (digit counts, limits, leading
// zeros, stray bytes), with the input printed on failure.
#include "tools/quemon-slices/report_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string line;  // without its newline
  bool quick;        // whether the quick road takes it
  bool valid;        // whether it is a report line at all
};

// The line and 100 bytes of blanks after it, as a block of lines has.
bool quick_road(const std::string &line, ReportEvent *ev, size_t *used) {
  std::string block = line + "\n" + std::string(100, ' ');
  const char *next = nullptr;
  const bool ok = parse_quemon_line(block.data(), block.data() + block.size(), ev, &next);
  if (ok) *used = static_cast<size_t>(next - block.data());
  return ok;
}

TEST(ReportLine, QuickAndCarefulRoadsAgree) {
  std::vector<Case> cases = {
      {"S 0 0 0 0 0", true, true},
      {"D 4611686018427387903 7 255 4294967295 4294967295", true,
       true},                                             // every field at its limit
      {"R 4611686018427387904 7 255 1 1", false, false},  // time 2^62
      {"S 1 7 255 4294967296 1", false, false},           // packets 2^32
      {"S 1 7 255 1 4294967296", false, false},
      {"S 1 8 1 1 1", false, false},
      {"S 1 7 256 1 1", false, false},
      {"S 01 2 3 4 5", false, true},  // leading zero: the careful road
      {"S 1 2 003 4 5", false, true},
      {"S 00000000000000000001 2 3 4 5", false, true},  // 20 digits, value 1
      {"S 123456789012345678901 2 3 4 5", false, false},
      {"S 1 2 3 4 5 ", false, false},
      {"S  1 2 3 4 5", false, false},
      {"S 1 2 3 4 5\r", false, false},
      {"X 1 2 3 4 5", false, false},
      {"S 1 2 3 4", false, false},
      {"S 1 2 3 4 5 6", false, false},
      {"S 1 2 3 4 -5", false, false},
      {"S 1 2 3 4 5x", false, false},
      {"S 1:2 3 4 5", false, false},  // ':' and '/' lie next to the digits
      {"S 1/2 3 4 5", false, false},
  };
  // Every length of every field, so that each eight-byte step and each
  // remainder of the quick road is taken.
  const std::string digits = "1234567890123456789";  // below 2^62 at every length
  for (size_t n = 1; n <= 19; ++n) {
    cases.push_back({"S " + digits.substr(0, n) + " 3 10 4 5", true, true});
  }
  for (size_t n = 1; n <= 10; ++n) {
    const std::string v = std::string("4294967295").substr(0, n);
    cases.push_back({"R 77 1 9 " + v + " " + v, true, true});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    ReportEvent quick{}, careful{};
    size_t used = 0;
    std::string why;
    const bool careful_ok = parse_report_line(c.line.data(), c.line.size(), &careful, &why);
    const bool quick_ok = quick_road(c.line, &quick, &used);
    EXPECT_EQ(careful_ok, c.valid) << why;
    EXPECT_EQ(quick_ok, c.quick);
    if (quick_ok) {
      ASSERT_TRUE(careful_ok);
      EXPECT_EQ(used, c.line.size() + 1);
      EXPECT_EQ(quick.type, careful.type);
      EXPECT_EQ(quick.time, careful.time);
      EXPECT_EQ(quick.queue, careful.queue);
      EXPECT_EQ(quick.length, careful.length);
      EXPECT_EQ(quick.packets, careful.packets);
      EXPECT_EQ(quick.size, careful.size);
    }
  }
}

TEST(ReportLine, CarefulRoadNamesTheFault) {
  const struct {
    const char *line;
    const char *why;
  } cases[] = {
      {"S 1 9 3 4 5", "not a report line (queue 9 is outside 0..7)"},
      {"S 1 0009 3 4 5", "not a report line (queue 9 is outside 0..7)"},
      {"S 1 2 256 4 5", "not a report line (length field 256 is above 255)"},
      {"S 1 2 3 4294967296 5", "not a report line (counter above 2^32-1)"},
      {"S 4611686018427387904 2 3 4 5", "not a report line (event time above 2^62-1)"},
      {"S 1 2 3 4 123456789012345678901", "not a report line (a number of more than 20 digits)"},
      {"hello", "not a report line"},
  };
  for (const auto &c : cases) {
    ReportEvent ev;
    std::string why;
    EXPECT_FALSE(parse_report_line(c.line, strlen(c.line), &ev, &why)) << c.line;
    EXPECT_EQ(why, c.why) << c.line;
  }
}

TEST(ReportLine, ShownAsPythonQuotesIt) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"hello", "'hello'"},
      {"it's", "\"it's\""},
      {"'\"", "'\\'\"'"},
      {"a\tb\x01\x7f\\", "'a\\tb\\x01\\x7f\\\\'"},
      {"\xff", "'\xEF\xBF\xBD'"},
      {std::string(61, 'x'), "'" + std::string(57, 'x') + "...'"},
      {std::string(60, 'x'), "'" + std::string(60, 'x') + "'"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shown_line(c.text.data(), c.text.size()), c.shown) << c.text;
  }
}

}  // namespace
