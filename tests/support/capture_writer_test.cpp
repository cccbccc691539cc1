// Capture files written by testkit, read back by tcpdump.
#include "tests/support/capture_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
