// quemon's command line, run as the real program: texts on the right
// stream, exit statuses, the usage text byte for byte, file sessions on
// small crafted captures, and the set-user-ID privilege drop.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/event-frame/event_frame_layout.hpp"
#include "tests/support/capture_writer.hpp"
#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

const char kUsage[] =
    "Usage: ./quemon <options>  filename.bin\n"
    "\n"
    "Options: \n"
    "         -i <iface> : interface name such zo2v0 (default zo2v0).\n"
    "         -v : be verbose.\n"
    "         -V : be REALLY verbose.\n"
    "         -e <ethertype>: Specify ethertype of packets containing events.\n"
    "                         e.g. -e 0x5678.  Default: 0x9999\n"
    "         -r <running time>: the number of seconds to run. Default: forever.\n"
    "         -o <file>: process the offline data stored in a pcap file.\n";

const char kSetuidHint[] = "This error may be caused by a non-root user running this file.  "
                           "Make sure that this binary is SETUID.";

RunResult quemon(std::vector<std::string> args) {
  args.insert(args.begin(), programPath("quemon"));
  return runProgram(args);
}

std::string describe(const std::vector<std::string> &args) {
  std::string s = "quemon";
  for (const std::string &a : args) {
    s += " '" + a + "'";
  }
  return s;
}

/// An event frame: EtherType, snapshot with queue 2 at size 40 and 4
/// packets, then the event words (big-endian).
std::vector<uint8_t> eventFrame(uint16_t ethertype, const std::vector<uint32_t> &words) {
  std::vector<uint8_t> f(112, 0);
  f[12] = static_cast<uint8_t>(ethertype >> 8);
  f[13] = static_cast<uint8_t>(ethertype);
  f[48 + 16 + 3] = 40;
  f[52 + 16 + 3] = 4;
  for (uint32_t w : words) {
    for (int s = 24; s >= 0; s -= 8) {
      f.push_back(static_cast<uint8_t>(w >> s));
    }
  }
  return f;
}

constexpr uint32_t kStoreQ2 = event_frame::event_word(event_frame::kStore, 2, 5, 11);
constexpr uint32_t kDropQ2 = event_frame::event_word(event_frame::kDrop, 2, 1, 12);

class QuemonCli : public ::testing::Test {
protected:
  void SetUp() override {
    capture = dir.file("events.pcap");
    writeCapture(capture, {{eventFrame(0x9999, {kStoreQ2, kDropQ2}), 120},
                           {eventFrame(0x0800, {kStoreQ2}), 116},
                           {eventFrame(0x5678, {kDropQ2}), 116}});
  }
  TempDir dir;
  std::string capture;
};

TEST_F(QuemonCli, UnknownOptionOrMissingArgumentPrintsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-x"}, "Unknown option `-x'.\n"},
      {{"-e"}, "Unknown option `-e'.\n"},
      {{"-v", "-r"}, "Unknown option `-r'.\n"},
      {{"-o"}, "Unknown option `-o'.\n"},
      {{"-i"}, "Unknown option `-i'.\n"},
      {{"-\x01"}, "Unknown option character `\\x1'.\n"},
      {{"-\xff"}, "Unknown option character `\\xff'.\n"},
  };
  for (const Case &c : cases) {
    const RunResult r = quemon(c.args);
    EXPECT_EQ(r.status, 1) << describe(c.args);
    EXPECT_EQ(r.err, c.err) << describe(c.args);
    EXPECT_EQ(r.out, kUsage) << describe(c.args);
  }
}

TEST_F(QuemonCli, BadValuesEndWithTheirLine) {
  const std::string ethertype = "Bad value for ethertype - expected number of format 0xHHHH\n";
  const std::string seconds = "Bad value for running time - expected a decimal number \n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-e", "5678"}, ethertype},
      {{"-e", "0X5678"}, ethertype},
      {{"-e", "0x12345"}, ethertype},
      {{"-e", "0x12zz"}, ethertype},
      {{"-e", "0x"}, ethertype},
      {{"-r", "ten"}, seconds},
      {{"-r", ""}, seconds},
      // Options before the bad one have already taken effect.
      {{"-r", "5", "-e", "0x1234", "-e", "x"},
       "Running for 5 seconds.\nInfo: Will look for ethertype: 0x1234\n" + ethertype},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> args = [&] {
      std::vector<std::string> a = c.args;
      a.insert(a.end(), {"-o", capture}); // would run a file session if accepted
      return a;
    }();
    const RunResult r = quemon(args);
    EXPECT_EQ(r.status, 1) << describe(args);
    EXPECT_EQ(r.out, c.out) << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

TEST_F(QuemonCli, FileSessionDecodesEveryMatchingFrame) {
  const std::string lines = "S 11 2 5 5 50\nD 12 2 1 5 50\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-o", capture}, "Reading from file " + capture + ".\n" + lines},
      // Confirmations in the order given; -i is not opened; a stray
      // argument is ignored; -v changes nothing.
      {{"-r", "10", "-i", "nosuchif0", "-v", "-o", capture, "filename.bin"},
       "Running for 10 seconds.\nReading from file " + capture + ".\n" + lines},
      {{"-e", "0x5678", "-o", capture},
       "Info: Will look for ethertype: 0x5678\nReading from file " + capture +
           ".\nD 12 2 1 4 40\n"},
      {{"-e", "0xF", "-o", capture}, "Info: Will look for ethertype: 0x000f\nReading from file " +
                                         capture + ".\n"},
  };
  for (const Case &c : cases) {
    const RunResult r = quemon(c.args);
    EXPECT_EQ(r.status, 0) << describe(c.args);
    EXPECT_EQ(r.out, c.out) << describe(c.args);
    EXPECT_EQ(r.err, "") << describe(c.args);
  }
}

TEST_F(QuemonCli, VeryVerboseFileSession) {
  const RunResult r = quemon({"-V", "-o", capture});
  EXPECT_EQ(r.status, 0);
  const std::string head = "Reading from file " + capture +
                           ".\nstarting offline process\noffline file opened\n[0000] 00 00 00 00\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(r.out.ends_with("Payload word: 0x5028000b\nEvent type: 0x40000000\n"
                              "S 11 2 5 5 50\n"
                              "Payload word: 0xd008000c\nEvent type: 0xc0000000\n"
                              "D 12 2 1 5 50\n"
                              "Looping over offline file\n"))
      << r.out;
  EXPECT_EQ(r.err, "Ethertype 0x0800 doesn't match desired ethertype 0x9999\n"
                   "Ethertype 0x5678 doesn't match desired ethertype 0x9999\n");
}

TEST_F(QuemonCli, UnopenableFileFailsWithItsLine) {
  const std::string garbage = dir.file("not-a-capture");
  std::ofstream(garbage) << "this is not a capture file, it is plain text\n";
  for (const std::string &file : {dir.file("missing.pcap"), garbage}) {
    const RunResult r = quemon({"-o", file});
    const std::string head =
        "Reading from file " + file + ".\ncouldn't open offline file for processing. Error: ";
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out.substr(0, head.size()), head) << file;
    EXPECT_GT(r.out.size(), head.size() + 1) << "library's error text missing";
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(r.err, "");
  }
  // The whole line, with the capture library's text for a missing file
  // (the file name and the system's error text) as its tail.
  const std::string missing = dir.file("missing.pcap");
  const RunResult r = quemon({"-o", missing});
  EXPECT_EQ(r.out, "Reading from file " + missing +
                       ".\ncouldn't open offline file for processing. Error: " + missing +
                       ": No such file or directory\n");
}

TEST_F(QuemonCli, TruncatedFileKeepsTheWholeFramesAndSaysSo) {
  const std::string cut = dir.file("cut.pcap");
  std::string bytes = readFile(capture);
  bytes.resize(bytes.size() - 10); // into the last frame
  std::ofstream(cut, std::ios::binary) << bytes;
  const RunResult r = quemon({"-o", cut});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Reading from file " + cut + ".\nS 11 2 5 5 50\nD 12 2 1 5 50\n");
  EXPECT_TRUE(r.err.starts_with("Err: reading offline file: ")) << r.err;
}

TEST_F(QuemonCli, InterruptedFileSessionKeepsWholeLinesAndStatusZero) {
  // Enough frames that the run is still going when the signal comes.
  std::vector<uint32_t> drops;
  for (uint32_t i = 0; i < 350; ++i) {
    drops.push_back(event_frame::event_word(event_frame::kDrop, i % 8, 0, i));
  }
  const std::string big = dir.file("big.pcap");
  writeCapture(big, std::vector<CapturedFrame>(6000, {eventFrame(0x9999, drops), 1512}));
  const RunResult whole = quemon({"-o", big});
  ASSERT_EQ(whole.status, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    Process p({programPath("quemon"), "-o", big});
    while (p.outSoFar().size() < 100000) {
      usleep(100);
    }
    p.signal(sig);
    const RunResult r = p.wait();
    EXPECT_EQ(r.status, 0) << strsignal(sig);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_TRUE(whole.out.starts_with(r.out)) << strsignal(sig);
    EXPECT_LE(r.out.size(), whole.out.size());
  }
}

TEST_F(QuemonCli, FailedLiveOpenPrintsBothLines) {
  const std::string iface = "qmno" + std::to_string(getpid() % 1000000);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-i", iface}, std::vector<std::string>{"-r", "1", "-i", iface}}) {
    const RunResult r = quemon(args);
    EXPECT_EQ(r.status, 1) << describe(args);
    EXPECT_TRUE(r.out.ends_with("Opening interface:" + iface + "\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("pcap_open_live(): " + iface)) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string(".\n") + kSetuidHint) ||
                r.err.ends_with(std::string(")\n") + kSetuidHint) ||
                r.err.ends_with(std::string("\n") + kSetuidHint))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(QuemonCli, DefaultInterfaceIsZo2v0) {
  // No board here: the live open of zo2v0 fails, which shows its name.
  if (std::filesystem::exists("/sys/class/net/zo2v0")) {
    GTEST_SKIP() << "a zo2v0 interface exists on this machine";
  }
  const RunResult r = quemon({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Opening interface:zo2v0\n");
  EXPECT_TRUE(r.err.starts_with("pcap_open_live(): zo2v0")) << r.err;
  EXPECT_TRUE(r.err.ends_with(kSetuidHint)) << r.err;
}

} // namespace
