/*
 * Tests the magic-number check on bare byte arrays and the refusal check on real files. The
 * fixture makes one text input in a temporary directory and keeps it open, so each refusal test
 * hands output_refusal that descriptor with a list of options and paths. Expected results are
 * whole messages, which pins down both the reason and the output that is blamed.
 */
#include "lib/outfile/out_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace {

TEST(CaptureMagic, EveryPcapMagicInBothOrdersAndPcapng) {
  // Each pcap number stands in both byte orders: D4 C3 B2 A1 reads as 0xD4C3B2A1 and matches once
  // swapped. Three of the false rows miss a real number by the last byte only.
  const struct {
    unsigned char bytes[4];
    bool capture;
  } cases[] = {
      {{0xA1, 0xB2, 0xC3, 0xD4}, true},  {{0xD4, 0xC3, 0xB2, 0xA1}, true},
      {{0xA1, 0xB2, 0x3C, 0x4D}, true},  {{0x4D, 0x3C, 0xB2, 0xA1}, true},
      {{0xA1, 0xB2, 0xCD, 0x34}, true},  {{0x34, 0xCD, 0xB2, 0xA1}, true},
      {{0xA1, 0x2B, 0x3C, 0x4D}, true},  {{0x4D, 0x3C, 0x2B, 0xA1}, true},
      {{0x0A, 0x0D, 0x0D, 0x0A}, true},  {{0xA1, 0xB2, 0xC3, 0xD5}, false},
      {{0xD4, 0xC3, 0xB2, 0xA0}, false}, {{'S', ' ', '1', ' '}, false},
      {{0x0A, 0x0D, 0x0D, 0x0B}, false}, {{0, 0, 0, 0}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.bytes, c.bytes + 4)));
    EXPECT_EQ(capture_magic(c.bytes, 4), c.capture);
    EXPECT_FALSE(capture_magic(c.bytes, 3));  // too short to tell
  }
}

class OutputRefusal : public testing::Test {
 protected:
  // Must stay declared before input_, whose initializer calls it.
  testkit::TempDir dir_{"outcheck"};
  std::string input_ = dir_.file("run.txt");
  int input_fd_ = -1;
  void SetUp() override {
    std::ofstream(input_) << "S 1 2 3 4 5\n";
    input_fd_ = open(input_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input_fd_, 0);
  }
  void TearDown() override { close(input_fd_); }
  std::string refusal(const std::vector<OutputUse> &uses) {
    return output_refusal(input_fd_, uses);
  }
};

TEST_F(OutputRefusal, TheInputByAnyName) {
  // Both links stat to the inode behind the open descriptor, so identity decides, not spelling.
  ASSERT_EQ(link(input_.c_str(), dir_.file("hard.txt").c_str()), 0);
  ASSERT_EQ(symlink("run.txt", dir_.file("soft.txt").c_str()), 0);
  for (const std::string &name :
       {input_, dir_.file("hard.txt"), dir_.file("soft.txt"), dir_.path() + "/./run.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal({{"--csv", name}}), "--csv " + name + ": is the input file");
  }
}

TEST_F(OutputRefusal, TwoOutputsOfOneRunInOnePlace) {
  const std::string o = dir_.file("o.csv");
  // A missing name is keyed by its directory's device and inode plus its last part, so "/./o.csv"
  // and "/o.csv" meet. A character device gets a key that equals nothing, not even itself, hence
  // the empty result for /dev/null twice.
  const struct {
    std::vector<OutputUse> uses;
    std::string refusal;
  } cases[] = {
      // A name that does not exist yet, spelled twice or two ways.
      {{{"--csv", o}, {"--table", o}}, "--table " + o + ": is also the output of --csv"},
      {{{"--csv", o}, {"--summary", dir_.path() + "/./o.csv"}},
       "--summary " + dir_.path() + "/./o.csv: is also the output of --csv"},
      {{{"--table", "-"}, {"--summary", "-"}}, "--summary -: is also the output of --table"},
      // Devices take any number of outputs; different names are fine.
      {{{"--csv", "/dev/null"}, {"--table", "/dev/null"}}, ""},
      {{{"--csv", o}, {"--table", dir_.file("p.csv")}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(refusal(c.uses), c.refusal);
  }
  std::ofstream(o) << "old\n";  // and once it exists, by its identity
  ASSERT_EQ(symlink("o.csv", dir_.file("l.csv").c_str()), 0);
  EXPECT_EQ(refusal({{"--csv", o}, {"-o", dir_.file("l.csv")}}),
            "-o " + dir_.file("l.csv") + ": is also the output of --csv");
}

TEST_F(OutputRefusal, AnExistingCaptureIsNeverWrittenOver) {
  const std::string pcap = dir_.file("run.pcap"), ng = dir_.file("run.pcapng"),
                    text = dir_.file("notes.txt"), tiny = dir_.file("tiny");
  // The explicit length keeps the zero bytes; without it the string would end after five.
  std::ofstream(pcap, std::ios::binary) << std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8);
  std::ofstream(ng, std::ios::binary) << std::string("\x0A\x0D\x0D\x0A", 4);
  std::ofstream(text) << "an older table\n";
  // Only two bytes: the read comes back shorter than four, so the file is not taken for a capture.
  std::ofstream(tiny) << "\xD4\xC3";
  EXPECT_EQ(refusal({{"--summary", pcap}}),
            "--summary " + pcap + ": is a capture file, not written over");
  // The first output passes, which shows that the loop goes on to judge the later ones.
  EXPECT_EQ(refusal({{"--csv", dir_.file("new.csv")}, {"-o", ng}}),
            "-o " + ng + ": is a capture file, not written over");
  EXPECT_EQ(refusal({{"--csv", text}, {"--table", tiny}, {"--summary", "/dev/null"}}), "");
}

}  // namespace
