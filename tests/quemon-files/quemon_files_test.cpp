// quemon -o on captures written by evgen: its standard output must be, byte
// for byte, the lines evgen's queue model expects, after quemon's own
// confirmation lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

using ProgramRun = testkit::RunResult;
using testkit::read_file;

size_t count_lines(const std::string &text) {
  size_t n = 0;
  // The comparison adds 0 or 1, so only newline characters count: "a\nb" gives 1, and a last line
  // without its newline is left out.
  for (char c : text) n += c == '\n';
  return n;
}

// Where two outputs first part, as a short message.
std::string first_difference(const std::string &got, const std::string &want) {
  // Both walk the common prefix: at ends on the first differing byte, or on the end of the shorter
  // text, and line is the 1-based line that byte is on.
  size_t at = 0, line = 1;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    if (got[at] == '\n') ++line;
    ++at;
  }
  if (at == got.size() && at == want.size()) return "identical";
  auto line_at = [](const std::string &s, size_t pos) {
    // The search for the line's start begins one byte before pos, so a newline at pos counts as
    // the end of its line. In "ab\ncd\n" with pos 5 it finds the newline at 2 and the result is
    // "cd".
    size_t begin = s.rfind('\n', pos == 0 ? 0 : pos - 1);
    begin = begin == std::string::npos || pos == 0 ? 0 : begin + 1;
    size_t end = s.find('\n', pos);
    return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  };
  std::ostringstream message;
  message << "first difference on line " << line << " of " << count_lines(want) << ": got '"
          << (at < got.size() ? line_at(got, at) : "<end>") << "', want '"
          << (at < want.size() ? line_at(want, at) : "<end>") << "' (got " << count_lines(got)
          << " lines)";
  return message.str();
}

// Each test has evgen write a capture and its expected lines into the test's own directory, runs
// quemon on the capture, and compares the two texts.
class QuemonFiles : public testing::Test {
 protected:
  void SetUp() override {
    evgen_ = testkit::program_path("evgen");
    quemon_ = testkit::program_path("quemon");
    // A fatal failure in SetUp keeps the test body from running, so a missing program is reported
    // as such and not as an output mismatch.
    ASSERT_EQ(access(evgen_.c_str(), X_OK), 0) << evgen_ << " is not built";
    ASSERT_EQ(access(quemon_.c_str(), X_OK), 0) << quemon_ << " is not built";
  }

  std::string path(const std::string &name) const { return dir_.file(name); }

  ProgramRun run(const std::string &program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return testkit::run_program(args);
  }

  // Writes capture NAME.pcap and its expectation NAME.txt; returns the
  // number of events evgen reports.
  unsigned long long write_capture(const std::string &name, std::vector<std::string> args) {
    args.insert(args.end(), {"-w", path(name + ".pcap"), "--expect", path(name + ".txt")});
    ProgramRun r = run(evgen_, args);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    // The counts start at zero, so a report that does not parse returns 0 events, which the
    // callers' comparison with the number of expected lines can catch.
    unsigned long long frames = 0, event_frames = 0, events = 0;
    EXPECT_EQ(
        std::sscanf(r.err.c_str(), "evgen: wrote %llu frames (%llu event frames, %llu events)",
                    &frames, &event_frames, &events),
        3)
        << r.err;
    return events;
  }

  std::string evgen_, quemon_;
  testkit::TempDir dir_{"quemon-files"};
};

struct FileCase {
  const char *name;
  std::vector<std::string> evgen_args;
  // Cases that set this give evgen the same value with -e; without it quemon would print none of
  // the events.
  const char *ethertype;  // quemon's -e, or nullptr for none
  bool decodes_all;       // every event of the capture reaches the output
};

// Each case: quemon's output must be its confirmation lines followed by
// exactly the lines evgen expects, exit status 0, nothing on stderr.
TEST_F(QuemonFiles, OutputIsTheModelsExpectation) {
  // Event words are four bytes each and start at byte 112. So -s 116 holds one word, 119 one word
  // and three stray bytes, and 120 two. A snaplen of 301 leaves 189 bytes, which is 47 words and
  // one byte, and 113 leaves no whole word.
  const FileCase cases[] = {
      {"default frames, seed 1", {"-n", "100"}, nullptr, true},
      {"400 full frames, seed 2", {"-n", "400", "--seed", "2"}, nullptr, true},
      {"odd frame size", {"-n", "300", "-s", "601", "--seed", "3"}, nullptr, true},
      {"two words per frame", {"-n", "3000", "-s", "120", "--seed", "4"}, nullptr, true},
      {"one word and three bytes per frame",
       {"-n", "800", "-s", "119", "--seed", "5"},
       nullptr,
       true},
      {"one word per frame", {"-n", "800", "-s", "116", "--seed", "6"}, nullptr, true},
      {"snapshot only", {"-n", "50", "-s", "112", "--seed", "7"}, nullptr, true},
      {"other EtherType, told", {"-n", "200", "-e", "0x1234", "--seed", "8"}, "0x1234", true},
      {"foreign frames between", {"-n", "200", "--foreign", "3", "--seed", "9"}, nullptr, true},
      {"foreign frames, other EtherType",
       {"-n", "200", "-e", "0x88b5", "--foreign", "2", "--seed", "10"},
       "0x88b5",
       true},
      {"spaced time stamps", {"-n", "100", "-r", "2500", "--seed", "11"}, nullptr, true},
      {"snaplen cuts the event area",
       {"-n", "300", "--snaplen", "1000", "--seed", "12"},
       nullptr,
       false},
      {"snaplen cuts mid-word",
       {"-n", "300", "-s", "600", "--snaplen", "301", "--seed", "13"},
       nullptr,
       false},
      {"snaplen cuts records between their words",
       {"-n", "3000", "-s", "124", "--snaplen", "120", "--seed", "14"},
       nullptr,
       false},
      {"snaplen one byte past the snapshot",
       {"-n", "50", "--snaplen", "113", "--seed", "15"},
       nullptr,
       false},
      {"snaplen below the snapshot",
       {"-n", "50", "--snaplen", "111", "--seed", "16"},
       nullptr,
       false},
      {"snaplen below the EtherType",
       {"-n", "50", "--snaplen", "13", "--seed", "17"},
       nullptr,
       false},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned long long events = write_capture("c", c.evgen_args);
    std::string expected = read_file(path("c.txt"));
    // Without this, an expectation that was too short would go unnoticed if quemon lost the same
    // lines. Cases cut by the snaplen are exempt because some of their events never reach the
    // file.
    if (c.decodes_all) {
      EXPECT_EQ(count_lines(expected), events) << "the expectation lost events";
    }

    std::vector<std::string> args;
    std::string want;
    if (c.ethertype) {
      args = {"-e", c.ethertype};
      char line[64];
      // The number is parsed and printed again because quemon confirms the value in four-digit
      // form, not the text of its argument.
      std::snprintf(line, sizeof line, "Info: Will look for ethertype: 0x%04x\n",
                    unsigned(std::strtoul(c.ethertype, nullptr, 16)));
      want += line;
    }
    args.insert(args.end(), {"-o", path("c.pcap")});
    want += "Reading from file " + path("c.pcap") + ".\n" + expected;

    ProgramRun r = run(quemon_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A plain comparison keeps a failure short: EXPECT_EQ would print both outputs, which can be
    // very long.
    EXPECT_TRUE(r.out == want) << first_difference(r.out, want);
  }
}

TEST_F(QuemonFiles, FramesOfAnotherEtherTypePrintNothing) {
  write_capture("other", {"-n", "100", "-e", "0x88b5", "--foreign", "4"});
  // Shows that the capture does hold events, so the empty output below comes from the EtherType
  // and not from an empty file.
  ASSERT_GT(read_file(path("other.txt")).size(), 0u);
  ProgramRun r = run(quemon_, {"-o", path("other.pcap")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Reading from file " + path("other.pcap") + ".\n");
}

// The fixture of the cases above holds what they claim: a first frame whose
// events come before any record (only their low 19 bits show), records that
// carry bits above 32 later, clamped removes; and a big capture arrives
// whole.
TEST_F(QuemonFiles, LargeCaptureFromBeforeTheFirstRecordArrivesWhole) {
  unsigned long long events = write_capture("big", {"-n", "3000", "--seed", "21"});
  std::string expected = read_file(path("big.txt"));
  ASSERT_EQ(count_lines(expected), events);
  ASSERT_GT(events, 1000000u);

  std::istringstream lines(expected);
  std::string line;
  std::getline(lines, line);
  char letter;
  unsigned long long time, first_time;
  unsigned queue, len, packets, size;
  ASSERT_EQ(std::sscanf(line.c_str(), "%c %llu", &letter, &first_time), 2) << line;
  // Nineteen bits reach at most 524287, so a first time of 524288 or more would mean a record had
  // already supplied the higher bits.
  EXPECT_LT(first_time, 1ull << 19) << "the first event already carries high time bits: " << line;
  bool high_times = false, clamped_to_zero = false;
  while (std::getline(lines, line)) {
    ASSERT_EQ(std::sscanf(line.c_str(), "%c %llu %u %u %u %u", &letter, &time, &queue, &len,
                          &packets, &size),
              6);
    // The low 32 bits end at 4294967295, so a time of 8589934592 or more must have a higher bit
    // set.
    high_times |= time >= (1ull << 33);
    // A line such as "R 500 2 3 0 0" counts: its length is 3 and the size left is 0. A remove of
    // length 0 does not.
    clamped_to_zero |= letter == 'R' && size == 0 && len > 0;
  }
  EXPECT_TRUE(high_times);
  EXPECT_TRUE(clamped_to_zero);

  // Quemon runs only now; the checks so far looked at evgen's expectation alone, to make sure that
  // the comparison below covers these situations.
  ProgramRun r = run(quemon_, {"-o", path("big.pcap")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string want = "Reading from file " + path("big.pcap") + ".\n" + expected;
  EXPECT_TRUE(r.out == want) << first_difference(r.out, want);
}

}  // namespace
