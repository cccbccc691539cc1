// quemon's command line, run as the real program: texts on the right
// stream, exit statuses, the usage text byte for byte, file sessions on
// small crafted captures, and the set-user-ID privilege drop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/event-frame/event_frame_layout.hpp"
#include "tests/quemon-live/stalled_fifo.hpp"
#include "tests/support/capture_writer.hpp"
#include "tests/support/event_frames.hpp"
#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;
using quemon_test::StalledFifo;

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

const char kSetuidHint[] =
    "This error may be caused by a non-root user running this file.  "
    "Make sure that this binary is SETUID.";

RunResult quemon(std::vector<std::string> args) {
  args.insert(args.begin(), program_path("quemon"));
  return run_program(args);
}

std::string describe(const std::vector<std::string> &args) {
  std::string s = "quemon";
  for (const std::string &a : args) {
    s += " '" + a + "'";
  }
  return s;
}

/// An event frame of testkit's, zero but its fields: EtherType, snapshot
/// with queue 2 at size 40 and 4 packets, then the event words.
std::vector<uint8_t> fixture_frame(uint16_t ethertype, const std::vector<uint32_t> &words) {
  return testkit::event_frame(words, testkit::one_queue(2, 40, 4), ethertype, 0,
                              testkit::FrameFill::kZeros);
}

constexpr uint32_t kStoreQ2 = event_frame::event_word(event_frame::kStore, 2, 5, 11);
constexpr uint32_t kDropQ2 = event_frame::event_word(event_frame::kDrop, 2, 1, 12);

class QuemonCli : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = dir_.file("events.pcap");
    write_capture(capture_, {{fixture_frame(0x9999, {kStoreQ2, kDropQ2}), 120},
                             {fixture_frame(0x0800, {kStoreQ2}), 116},
                             {fixture_frame(0x5678, {kDropQ2}), 116}});
  }
  TempDir dir_;
  std::string capture_;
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

TEST_F(QuemonCli, UsageShowsTheDefaultEthertypeWhateverWasSet) {
  // -e has taken effect before the bad option: the usage text still shows
  // the fixed default.
  for (const char *bad : {"-x", "-r"}) {
    const RunResult r = quemon({"-e", "0x1234", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, std::string("Unknown option `") + bad + "'.\n");
    EXPECT_EQ(r.out, std::string("Info: Will look for ethertype: 0x1234\n") + kUsage) << bad;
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
      // Zeros in front do not make room for a value above 16 bits.
      {{"-e", "0x10000"}, ethertype},
      {{"-e", "0x00010000"}, ethertype},
      {{"-e", "0x12zz"}, ethertype},
      {{"-e", "0x0000zz"}, ethertype},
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
      a.insert(a.end(), {"-o", capture_});  // would run a file session if accepted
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
      {{"-o", capture_}, "Reading from file " + capture_ + ".\n" + lines},
      // Confirmations in the order given; -i is not opened; a stray
      // argument is ignored; -v changes nothing.
      {{"-r", "10", "-i", "nosuchif0", "-v", "-o", capture_, "filename.bin"},
       "Running for 10 seconds.\nReading from file " + capture_ + ".\n" + lines},
      {{"-e", "0x5678", "-o", capture_},
       "Info: Will look for ethertype: 0x5678\nReading from file " + capture_ +
           ".\nD 12 2 1 4 40\n"},
      {{"-e", "0xF", "-o", capture_},
       "Info: Will look for ethertype: 0x000f\nReading from file " + capture_ + ".\n"},
      // Leading zeros: the same EtherType as without them.
      {{"-e", "0x09999", "-o", capture_},
       "Info: Will look for ethertype: 0x9999\nReading from file " + capture_ + ".\n" + lines},
      {{"-e", "0x00005678", "-o", capture_},
       "Info: Will look for ethertype: 0x5678\nReading from file " + capture_ +
           ".\nD 12 2 1 4 40\n"},
  };
  for (const Case &c : cases) {
    const RunResult r = quemon(c.args);
    EXPECT_EQ(r.status, 0) << describe(c.args);
    EXPECT_EQ(r.out, c.out) << describe(c.args);
    EXPECT_EQ(r.err, "") << describe(c.args);
  }
}

TEST_F(QuemonCli, VeryVerboseFileSession) {
  const RunResult r = quemon({"-V", "-o", capture_});
  EXPECT_EQ(r.status, 0);
  const std::string head = "Reading from file " + capture_ +
                           ".\nstarting offline process\noffline file opened\n[0000] 00 00 00 00\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(
      r.out.ends_with("Payload word: 0x5028000b\nEvent type: 0x40000000\n"
                      "S 11 2 5 5 50\n"
                      "Payload word: 0xd008000c\nEvent type: 0xc0000000\n"
                      "D 12 2 1 5 50\n"
                      "Looping over offline file\n"))
      << r.out;
  EXPECT_EQ(r.err,
            "Ethertype 0x0800 doesn't match desired ethertype 0x9999\n"
            "Ethertype 0x5678 doesn't match desired ethertype 0x9999\n");
}

TEST_F(QuemonCli, UnopenableFileFailsWithItsLine) {
  const std::string garbage = dir_.file("not-a-capture");
  std::ofstream(garbage) << "this is not a capture file, it is plain text\n";
  for (const std::string &file : {dir_.file("missing.pcap"), garbage}) {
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
  const std::string missing = dir_.file("missing.pcap");
  const RunResult r = quemon({"-o", missing});
  EXPECT_EQ(r.out, "Reading from file " + missing +
                       ".\ncouldn't open offline file for processing. Error: " + missing +
                       ": No such file or directory\n");
}

TEST_F(QuemonCli, TruncatedFileKeepsTheWholeFramesAndSaysSo) {
  const std::string cut = dir_.file("cut.pcap");
  std::string bytes = read_file(capture_);
  bytes.resize(bytes.size() - 10);  // into the last frame
  std::ofstream(cut, std::ios::binary) << bytes;
  const RunResult r = quemon({"-o", cut});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Reading from file " + cut + ".\nS 11 2 5 5 50\nD 12 2 1 5 50\n");
  EXPECT_TRUE(r.err.starts_with("Err: reading offline file: ")) << r.err;
}

/// A capture whose lines are far more than the pipe and quemon's queue
/// hold (about 120 MB of drop lines), so that a stalled reader holds
/// quemon in the middle of the file.
std::string write_big_capture(const TempDir &dir) {
  std::vector<uint32_t> drops;
  for (uint32_t i = 0; i < 350; ++i) {
    drops.push_back(0xC0000000u | (i % 8) << 27 | i);
  }
  const std::string big = dir.file("big.pcap");
  write_capture(big, std::vector<CapturedFrame>(24000, {fixture_frame(0x9999, drops), 1512}));
  return big;
}

size_t count_lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(QuemonCli, InterruptedFileSessionKeepsWholeLinesAndStatusZero) {
  const std::string big = write_big_capture(dir_);
  const RunResult whole = quemon({"-o", big});
  ASSERT_EQ(whole.status, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    // quemon waits on its output in the middle of the file when the
    // signal comes; once the reader reads, it writes what it decoded.
    StalledFifo fifo(dir_.file("out.fifo"));
    ASSERT_TRUE(fifo.ok());
    RunOptions to_fifo;
    to_fifo.stdout_path = fifo.path();
    Process p({program_path("quemon"), "-o", big}, to_fifo);
    ASSERT_TRUE(fifo.wait_for_stall(20)) << strsignal(sig);
    p.signal(sig);
    const std::string out = fifo.drain(30);
    const RunResult r = p.wait();
    EXPECT_EQ(r.status, 0) << strsignal(sig);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(out.ends_with("\n"));
    EXPECT_TRUE(whole.out.starts_with(out)) << strsignal(sig);
    EXPECT_LT(out.size(), whole.out.size()) << "the signal did not stop the file session";
  }
}

TEST_F(QuemonCli, SecondSignalEndsAStalledFileSessionAtOnce) {
  const std::string big = write_big_capture(dir_);
  const RunResult whole = quemon({"-o", big});
  ASSERT_EQ(whole.status, 0);
  StalledFifo fifo(dir_.file("out.fifo"));
  ASSERT_TRUE(fifo.ok());
  RunOptions to_fifo;
  to_fifo.stdout_path = fifo.path();
  Process p({program_path("quemon"), "-o", big}, to_fifo);
  ASSERT_TRUE(fifo.wait_for_stall(20));
  p.signal(SIGTERM);
  RunResult r;
  EXPECT_FALSE(p.wait_for(1, &r)) << "ended on the first signal with its lines unwritten";
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for(3, &r)) << "the second signal did not end quemon";
  EXPECT_EQ(r.status, 1);
  unsigned long long lost = 0;
  ASSERT_EQ(sscanf(r.err.c_str(), "Err: stopped a second time: %llu lines not written", &lost), 1)
      << r.err;
  EXPECT_EQ(r.err, "Err: stopped a second time: " + std::to_string(lost) + " lines not written\n");
  const std::string out = fifo.drain(10);
  EXPECT_TRUE(whole.out.starts_with(out));
  EXPECT_GT(lost, 0u);
  EXPECT_LT(count_lines(out) + lost, count_lines(whole.out));
}

TEST_F(QuemonCli, StopWhileTheInputWaitsIsNoError) {
  // A FIFO as the capture: quemon waits in the open until a writer comes,
  // then in a read once the writer stops writing. Either way a stop signal
  // ends the session with status 0, the lines decoded so far, and no
  // complaint about the file.
  const std::string capture_bytes = read_file(capture_);
  struct Case {
    const char *name;
    bool write_first;  // the writer comes and writes the whole capture
    bool from_stdin;   // -o - with the FIFO as standard input
  };
  for (const Case &c : {Case{"opening a FIFO nobody writes", false, false},
                        Case{"reading a FIFO that stalls", true, false},
                        Case{"reading - from a pipe that stalls", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    if (c.write_first) {
      writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, keeps a writer open
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, capture_bytes.data(), capture_bytes.size()),
                static_cast<ssize_t>(capture_bytes.size()));
    }
    const std::string name = c.from_stdin ? "-" : fifo;
    Process p(c.from_stdin ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -o - < \"$1\"",
                                                      program_path("quemon"), fifo}
                           : std::vector<std::string>{program_path("quemon"), "-o", fifo});
    const std::string head = "Reading from file " + name + ".\n";
    const std::string want = c.write_first ? head + "S 11 2 5 5 50\nD 12 2 1 5 50\n" : head;
    ASSERT_TRUE(wait_until(10, [&] { return p.out_so_far() == want; })) << p.out_so_far();
    usleep(200000);  // well inside the wait
    RunResult r;
    EXPECT_FALSE(p.wait_for(0, &r));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait_for(5, &r)) << "the stop signal did not end the wait";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    if (writer >= 0) {
      close(writer);
    }
    unlink(fifo.c_str());
  }
}

TEST_F(QuemonCli, StatusSignalInAFileSessionPrintsOneLine) {
  // The capture's three frames (two events), then, after SIGUSR1, one more
  // frame: the line comes once that frame is decoded, and the session goes
  // on to the end of the file.
  const std::string capture_bytes = read_file(capture_);
  const std::string fifo = dir_.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, capture_bytes.data(), capture_bytes.size()),
            static_cast<ssize_t>(capture_bytes.size()));
  Process p({program_path("quemon"), "-o", fifo});
  const std::string lines = "S 11 2 5 5 50\nD 12 2 1 5 50\n";
  ASSERT_TRUE(wait_until(10, [&] { return p.out_so_far().ends_with(lines); })) << p.out_so_far();
  p.signal(SIGUSR1);
  usleep(200000);
  // The first frame once more, as the file's fourth record.
  const std::string second = dir_.file("second.pcap");
  write_capture(second, {{fixture_frame(0x9999, {kStoreQ2, kDropQ2}), 120}});
  const std::string record = read_file(second).substr(24);
  ASSERT_EQ(write(writer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  EXPECT_TRUE(wait_until(10, [&] {
    return p.err_so_far() == "Status: 4 frames, 4 events, 0 dropped\n";
  })) << p.err_so_far();
  close(writer);
  const RunResult r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Reading from file " + fifo + ".\n" + lines + lines);
  EXPECT_EQ(r.err, "Status: 4 frames, 4 events, 0 dropped\n");
}

TEST_F(QuemonCli, LinuxCookedCapturesDecodeAsEthernetAndOtherLinkTypesAreRefused) {
  // The frames of the fixture: one of ours, two of other EtherTypes, the
  // second event word cut short by the wire length.
  const std::vector<CapturedFrame> frames = {{fixture_frame(0x9999, {kStoreQ2, kDropQ2}), 120},
                                             {fixture_frame(0x0800, {kStoreQ2}), 116},
                                             {fixture_frame(0x9999, {kDropQ2, kStoreQ2}), 118}};
  const std::string lines = "S 11 2 5 5 50\nD 12 2 1 5 50\nD 12 2 1 4 40\n";
  struct Case {
    const char *name;
    int dlt;
  };
  for (const Case &c : {Case{"LINUX_SLL", DLT_LINUX_SLL}, Case{"LINUX_SLL2", DLT_LINUX_SLL2}}) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(std::string(c.name) + ".pcap");
    write_capture(file, frames, c.dlt);
    const RunResult r = quemon({"-o", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Reading from file " + file + ".\n" + lines);
    // -e picks the frames by the cooked header's protocol field.
    const RunResult other = quemon({"-e", "0x0800", "-o", file});
    EXPECT_EQ(other.out, "Info: Will look for ethertype: 0x0800\nReading from file " + file +
                             ".\nS 11 2 5 5 50\n");
  }
  struct Refused {
    int dlt;
    const char *err;
  };
  for (const Refused &c :
       {Refused{DLT_RAW,
                "Err: cannot decode link type RAW (Raw IP): only Ethernet and Linux "
                "cooked captures\n"},
        Refused{DLT_NULL,
                "Err: cannot decode link type NULL (BSD loopback): only Ethernet and "
                "Linux cooked captures\n"}}) {
    const std::string file = dir_.file("refused.pcap");
    write_capture(file, frames, c.dlt);
    const RunResult r = quemon({"-o", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Reading from file " + file + ".\n");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(QuemonCli, OutputThatCannotBeWrittenEndsWithOneLineAndStatusOne) {
  RunOptions full;
  full.stdout_path = "/dev/full";
  const RunResult r = run_program({program_path("quemon"), "-o", capture_}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Err: writing standard output: No space left on device\n");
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

}  // namespace
