// Capture files written by testkit, read back by tcpdump.
#include "tests/support/capture_writer.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/event_frames.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

TEST(CaptureWriter, WritesFramesThatTcpdumpReads) {
  testkit::TempDir dir("testkit");
  std::vector<uint8_t> frame(60, 0);
  frame[12] = 0x99;
  frame[13] = 0x99;
  testkit::write_capture(
      dir.file("c.pcap"),
      {{frame, 60}, {frame, 1514}, {std::vector<uint8_t>(frame.begin(), frame.begin() + 14), 100}});
  const testkit::RunResult r =
      testkit::run_program({"tcpdump", "-nn", "-e", "-tt", "-r", dir.file("c.pcap")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1000.000000 00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype Unknown "
                       "(0x9999), length 60"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1000.001000 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("length 1514"), std::string::npos) << r.out;  // wire length kept
  EXPECT_NE(r.out.find("1000.002000 00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype Unknown "
                       "(0x9999), length 100"),
            std::string::npos)
      << r.out;

  EXPECT_THROW(testkit::write_capture(dir.file("missing/c.pcap"), {}), std::runtime_error);
}

// The cooked forms of an event frame, as tcpdump reads them back: the
// protocol, the arrival direction, the source address and (v2) the
// interface index where the kernel puts them, and the wire length grown by
// the header.
TEST(CaptureWriter, LinuxCookedCapturesHoldTheFramesAsTcpdumpReadsThem) {
  testkit::TempDir dir("testkit");
  const std::vector<uint8_t> f = testkit::event_frame({0xC0000000}, {}, 0x9999, 3);  // 119 bytes
  struct Case {
    const char *name;
    int dlt;
    std::string header;
  } cases[] = {
      {"v1", DLT_LINUX_SLL, "In a6:a7:a8:a9:aa:ab ethertype Unknown (0x9999), length 121: "},
      {"v2", DLT_LINUX_SLL2,
       "In  ifindex 7 a6:a7:a8:a9:aa:ab ethertype Unknown (0x9999), length 125: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string(c.name) + ".pcap");
    // Wire length 119 for the 119 bytes captured.
    testkit::write_capture(file, {{f, 119}, {f, 119}}, c.dlt);
    const testkit::RunResult r = testkit::run_program({"tcpdump", "-nn", "-e", "-tt", "-r", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.header), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1000.001000 "), std::string::npos) << r.out;
    // The drop word at byte 112 of the Ethernet form, 98 past the header,
    // and every captured byte after it.
    EXPECT_NE(r.out.find("0x0060:  0000 c000 0000 eeee ee "), std::string::npos) << r.out;
  }
  EXPECT_THROW(testkit::cooked_frame(std::vector<uint8_t>(13, 0), 1), std::invalid_argument);
  EXPECT_THROW(testkit::cooked_frame(f, 3), std::invalid_argument);
}

}  // namespace
