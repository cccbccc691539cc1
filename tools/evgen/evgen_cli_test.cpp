// The evgen program: its command line, the pcap files it writes (read back
// with libpcap and tcpdump), and frames it sends on a veth pair.
#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

using ProgramRun = testkit::RunResult;
using testkit::read_file;

// Runs the built evgen program as a child process and judges it by its exit status, its two output
// streams and the files it leaves. Each test gets a fresh fixture, so names such as a.pcap in dir_
// do not clash between tests.
class EvgenCli : public testing::Test {
 protected:
  void SetUp() override { evgen_ = testkit::program_path("evgen"); }

  std::string path(const std::string &name) const { return dir_.file(name); }

  // Runs `argv` (argv[0] is the program's path), as user and group as_user
  // when that is not 0.
  ProgramRun run(std::vector<std::string> argv, uid_t as_user = 0) {
    return testkit::run_program(as_user != 0 ? testkit::as_user(as_user, as_user, argv) : argv);
  }

  // Takes a copy of the arguments, as the program's path is put in front of them and callers reuse
  // their lists in messages.
  ProgramRun evgen(std::vector<std::string> args) {
    args.insert(args.begin(), evgen_);
    return run(args);
  }

  std::string evgen_;
  testkit::TempDir dir_{"evgen-cli"};
};

TEST_F(EvgenCli, BadCommandLinesGiveOneLineAndWhereTheHelpIsWithStatus2) {
  // Numbers sit just outside their range where there is one: sizes 111 and 1515 around 112..1514,
  // capacities 1 and 49 around 2..48, backlog 1000001. Others are valid options that do not go
  // together, such as --snaplen with -i, or --foreign with the event frames' type set to the
  // foreign one, 0x0800.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-w", "f", "-i", "lo"},
      {"-w"},
      {"-w", "f", "-s", "111"},
      {"-w", "f", "-s", "1515"},
      {"-w", "f", "-s", "200x"},
      {"-w", "f", "-n", "-1"},
      {"-w", "f", "-e", "9999"},
      {"-w", "f", "-e", "0X9999"},
      {"-w", "f", "-e", "0x12345"},
      {"-w", "f", "-e", "0x12zz"},
      {"-w", "f", "-r", "fast"},
      {"-w", "f", "-r", "-5"},
      {"-w", "f", "--foreign", "1"},
      {"-w", "f", "--foreign"},
      {"-w", "f", "--snaplen", "0"},
      {"-i", "lo", "--snaplen", "100"},
      {"-w", "f", "-e", "0x0800", "--foreign", "3"},
      {"-w", "f", "--seed", "x"},
      {"-w", "f", "-x"},
      {"-w", "f", "--colour"},
      {"-w", "f", "leftover"},
      {"-w", "f", "--capacity", "1"},
      {"-w", "f", "--capacity", "49"},
      {"-w", "f", "--backlog", "1000001"},
      {"-w", "f", "--stamp-every", "0"},
      {"-w", "f", "--no-stamps=1"},
      {"-w", "f", "-W", "1"},
  };
  for (const auto &args : cases) {
    std::string shown;
    for (const std::string &a : args) shown += " " + a;
    ProgramRun r = evgen(args);
    EXPECT_EQ(r.status, 2) << "evgen" << shown;
    EXPECT_EQ(r.out, "") << "evgen" << shown;
    // rfind with position 0 can match only at the start, so this is a prefix test; the tests below
    // use it in the same way.
    EXPECT_EQ(r.err.rfind("evgen: ", 0), 0u) << "evgen" << shown << ": " << r.err;
    const size_t first_line = r.err.find('\n');
    ASSERT_NE(first_line, std::string::npos) << "evgen" << shown << ": " << r.err;
    // Comparing all the text behind the first newline also proves that nothing follows the hint.
    EXPECT_EQ(r.err.substr(first_line + 1), "Try 'evgen --help' for more information.\n")
        << "evgen" << shown << ": " << r.err;
  }
  // The cases name the relative file f, so this looks in the test's working directory and not in
  // dir_. A file f already lying there would fail it.
  EXPECT_FALSE(std::ifstream("f").good()) << "a bad command line created a file";

  ProgramRun help = evgen({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: evgen (-w FILE | -i IFACE) [options]\n", 0), 0u);
  EXPECT_EQ(help.err, "");
}

TEST_F(EvgenCli, OptionsAreNamedAsTyped) {
  // An unambiguous abbreviation is reported under its full name (--wr as --write), an ambiguous
  // one as typed, with its value and all candidates. In the case with leftover, the error about
  // --ethertype shows that parsing goes on behind an operand. In -xn the x is reported first,
  // before n takes its argument.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-w"}, "evgen: option requires an argument -- 'w'"},
      {{"--write"}, "evgen: option '--write' requires an argument"},
      {{"--wr"}, "evgen: option '--write' requires an argument"},
      {{"-w", "f", "--count"}, "evgen: option '--count' requires an argument"},
      {{"leftover", "--ethertype"}, "evgen: option '--ethertype' requires an argument"},
      {{"-w", "f", "--s", "5"},
       "evgen: option '--s' is ambiguous; possibilities: '--size' '--snaplen' '--seed' "
       "'--stamp-every'"},
      {{"-w", "f", "--e=0x1234"},
       "evgen: option '--e=0x1234' is ambiguous; possibilities: '--ethertype' '--expect'"},
      {{"-w", "f", "--all-drops=yes"}, "evgen: option '--all-drops' doesn't allow an argument"},
      {{"-w", "f", "--all=yes"}, "evgen: option '--all-drops' doesn't allow an argument"},
      {{"-w", "f", "--bogus"}, "evgen: unrecognized option '--bogus'"},
      {{"--no-stamps", "-xn", "3"}, "evgen: invalid option -- 'x'"},
      {{"-w", "f", "-n"}, "evgen: option requires an argument -- 'n'"},
  };
  for (const Case &c : cases) {
    ProgramRun r = evgen(c.args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
  }
  ProgramRun version = evgen({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("evgen (quemon-platform) ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);

  // The long forms are the letters, and options after operands are read.
  ASSERT_EQ(
      evgen({"-w", path("short.pcap"), "-n", "3", "-s", "200", "-e", "0x4242", "-r", "10"}).status,
      0);
  ASSERT_EQ(evgen({"--count=3", "--size", "200", "--ethertype", "0x4242", "--rate", "10", "--write",
                   path("long.pcap")})
                .status,
            0);
  // Byte equality covers the packet times in the files too, so these must not depend on when the
  // program ran, and without --seed both runs must use the same seed.
  EXPECT_EQ(read_file(path("short.pcap")), read_file(path("long.pcap")));
  EXPECT_EQ(evgen({"--iface", "nosuchif0", "-n", "1"}).err,
            "evgen: no such interface: nosuchif0\n");
}

// With a snap length, `bytes` holds only the captured part while `wire_len` keeps the full length:
// 150 bytes of 300 in the snaplen test.
struct CapturedFrame {
  std::string bytes;
  unsigned wire_len;
  uint64_t time_us;
};

// Reads a whole capture back, or returns no frames after a recorded failure. It uses EXPECT
// because gtest's ASSERT macros return without a value and so do not compile in a function that
// returns one.
std::vector<CapturedFrame> read_capture(const std::string &file) {
  char errbuf[PCAP_ERRBUF_SIZE];
  std::vector<CapturedFrame> frames;
  pcap_t *p = pcap_open_offline(file.c_str(), errbuf);
  EXPECT_NE(p, nullptr) << errbuf;
  if (!p) return frames;
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  pcap_pkthdr *header;
  const u_char *data;
  // End of file and a read error both end the loop, so a damaged file shows only as missing
  // frames. The bytes are copied out because libpcap keeps them valid only until the next read.
  while (pcap_next_ex(p, &header, &data) == 1)
    frames.push_back({std::string(reinterpret_cast<const char *>(data), header->caplen),
                      header->len, uint64_t(header->ts.tv_sec) * 1000000 + header->ts.tv_usec});
  pcap_close(p);
  return frames;
}

unsigned ethertype_of(const CapturedFrame &f) {
  // The casts matter where char is signed: 0x99 would otherwise widen to a negative number and
  // spoil the upper bits. The frame must hold at least 14 bytes.
  return uint8_t(f.bytes[12]) << 8 | uint8_t(f.bytes[13]);
}

TEST_F(EvgenCli, WritesCaptureWithForeignFramesSnaplenAndRate) {
  ProgramRun r = evgen({"-w", path("a.pcap"), "-n", "20", "-s", "300", "-e", "0x4242", "--foreign",
                        "4", "--snaplen", "150", "-r", "1000", "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<CapturedFrame> frames = read_capture(path("a.pcap"));
  // 20 event frames; frames 4, 8, ..., 24 are foreign: 26 in all.
  ASSERT_EQ(frames.size(), 26u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(ethertype_of(frames[i]), (i + 1) % 4 == 0 ? 0x0800u : 0x4242u) << "frame " << i + 1;
    EXPECT_EQ(frames[i].bytes.size(), 150u) << "frame " << i + 1;
    EXPECT_EQ(frames[i].wire_len, 300u) << "frame " << i + 1;
    // 1000 frames a second puts them 1000 microseconds apart, and foreign frames take a slot like
    // any other.
    EXPECT_EQ(frames[i].time_us - frames[0].time_us, 1000 * i) << "frame " << i + 1;
  }
  EXPECT_EQ(r.err.rfind("evgen: wrote 26 frames (20 event frames, ", 0), 0u) << r.err;
}

TEST_F(EvgenCli, TcpdumpReadsTheFrames) {
  ASSERT_EQ(evgen({"-w", path("b.pcap"), "-n", "6", "-s", "400", "--foreign", "3"}).status, 0);
  // With -v tcpdump verifies the IPv4 header checksum and prints "bad cksum" when it is wrong,
  // which the loop looks for in each line.
  ProgramRun dump = run({"/usr/bin/tcpdump", "-nn", "-e", "-v", "-r", path("b.pcap")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  size_t event_frames = 0, foreign = 0;
  std::istringstream lines(dump.out);
  // A packet may take several lines of output, so the counts look for text that stands once per
  // packet. The foreign payload length is 400 less 14 Ethernet, 20 IPv4 and 8 UDP bytes, which is
  // 358.
  for (std::string line; std::getline(lines, line);) {
    event_frames += line.find("ethertype Unknown (0x9999), length 400") != std::string::npos;
    foreign +=
        line.find("10.222.2.1.40000 > 10.222.2.255.9999: UDP, length 358") != std::string::npos;
    EXPECT_EQ(line.find("bad cksum"), std::string::npos) << line;
  }
  EXPECT_EQ(event_frames, 6u) << dump.out;
  EXPECT_EQ(foreign, 2u) << dump.out;  // frames 3 and 6 of 8
}

TEST_F(EvgenCli, OneSeedOneCaptureAndForeignFramesLeaveTheEventsAlone) {
  ASSERT_EQ(
      evgen({"-w", path("1.pcap"), "-n", "30", "--seed", "9", "--expect", path("1.txt")}).status,
      0);
  ASSERT_EQ(evgen({"-w", path("2.pcap"), "-n", "30", "--seed", "9"}).status, 0);
  ASSERT_EQ(evgen({"-w", path("3.pcap"), "-n", "30", "--seed", "9", "--foreign", "2", "--expect",
                   path("3.txt")})
                .status,
            0);
  ASSERT_EQ(evgen({"-w", path("4.pcap"), "-n", "30", "--seed", "10"}).status, 0);
  EXPECT_EQ(read_file(path("1.pcap")), read_file(path("2.pcap")));
  EXPECT_NE(read_file(path("1.pcap")), read_file(path("4.pcap")));
  EXPECT_GT(read_file(path("1.txt")).size(), 1000u);
  // The foreign payloads must not draw from the generator that drives the board, or all events
  // after the first foreign frame would change. The expectation file has no trace of foreign
  // frames either.
  EXPECT_EQ(read_file(path("1.txt")), read_file(path("3.txt")));
  std::vector<CapturedFrame> plain = read_capture(path("1.pcap")),
                             mixed = read_capture(path("3.pcap"));
  // Every second frame is foreign and the run ends with the 30th event frame, so there are 29
  // foreign ones between them and event frame i stands at index 2 * i.
  ASSERT_EQ(mixed.size(), 59u);
  for (size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(plain[i].bytes, mixed[2 * i].bytes) << "event frame " << i;
}

TEST_F(EvgenCli, SendingFailsClearly) {
  ProgramRun missing = evgen({"-i", "nosuchif0", "-n", "1"});
  EXPECT_EQ(missing.status, 1);
  // This holds for an ordinary user too, so the interface has to be looked up before root is asked
  // for.
  EXPECT_EQ(missing.err, "evgen: no such interface: nosuchif0\n");

  // The loopback interface exists, so what fails here is the missing privilege and not the name.
  if (geteuid() != 0) {
    ProgramRun r = evgen({"-i", "lo", "-n", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
    return;
  }
  // As root, a child that has given up root sees the refusal.
  ProgramRun r = run({evgen_, "-i", "lo", "-n", "1"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("evgen: opening a packet socket needs root", 0), 0u) << r.err;
}

// A veth pair in a network namespace of its own, for this test run only;
// while it lasts the test's thread, and the programs it starts, work inside.
class VethPair {
 public:
  VethPair()
      : inside_(ns_),
        ok_(ns_.ok() && inside_.ok() &&
            ns_.ip({"link", "add", "ev0", "type", "veth", "peer", "name", "ev1"}) &&
            ns_.ip({"link", "set", "ev0", "up"}) && ns_.ip({"link", "set", "ev1", "up"})) {}
  bool ok() const { return ok_; }

 private:
  // The order of the members matters: inside_ is built from ns_, and ok_ runs its ip commands
  // after both. Destruction goes the other way, so the thread leaves the namespace before ns_ is
  // torn down.
  testkit::NetNamespace ns_{"evgen"};
  testkit::EnteredNamespace inside_;
  bool ok_;
};

TEST_F(EvgenCli, SendsTheFramesItWouldWriteOnAVethPair) {
  if (geteuid() != 0) GTEST_SKIP() << "sending on a veth pair needs root";
  VethPair veth;
  ASSERT_TRUE(veth.ok()) << "could not set up a veth pair in a network namespace";

  char errbuf[PCAP_ERRBUF_SIZE];
  // The capture on the far end is opened before evgen starts, since frames sent earlier would be
  // lost. Snap length, immediate mode and timeout must be set before pcap_activate; 2000 bytes is
  // above the largest frame, so nothing is cut.
  pcap_t *p = pcap_create("ev1", errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  pcap_set_snaplen(p, 2000);
  pcap_set_immediate_mode(p, 1);
  pcap_set_timeout(p, 100);
  ASSERT_EQ(pcap_activate(p), 0) << pcap_geterr(p);
  // Non-blocking, so that pcap_dispatch returns at once when nothing is waiting and the loop below
  // can give up.
  ASSERT_EQ(pcap_setnonblock(p, 1, errbuf), 0) << errbuf;

  // 60 event frames and 19 foreign ones (frames 4, 8, ..., 76) at 400 a second.
  ProgramRun sent = evgen({"-i", "ev0", "-n", "60", "--foreign", "4", "-r", "400", "--seed", "4"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err.rfind("evgen: sent 79 frames (60 event frames, ", 0), 0u) << sent.err;

  std::vector<CapturedFrame> got;
  // evgen has already finished, so the frames are waiting in the capture buffer. 50 rounds of 20
  // ms bound the wait to about a second if some never arrive.
  for (int tries = 0; tries < 50 && got.size() < 79; ++tries) {
    // A C callback cannot be a capturing lambda, so the vector travels through the user pointer.
    pcap_dispatch(
        p, -1,
        [](u_char *user, const pcap_pkthdr *h, const u_char *bytes) {
          auto *frames = reinterpret_cast<std::vector<CapturedFrame> *>(user);
          CapturedFrame f{std::string(reinterpret_cast<const char *>(bytes), h->caplen), h->len,
                          uint64_t(h->ts.tv_sec) * 1000000 + h->ts.tv_usec};
          // The kernel may send its own frames (IPv6 router solicitations);
          // only ours count.
          unsigned type = uint8_t(f.bytes[12]) << 8 | uint8_t(f.bytes[13]);
          if (type == 0x9999 || (type == 0x0800 && f.bytes.compare(6, 2, "\x02\xde") == 0))
            frames->push_back(f);
        },
        reinterpret_cast<u_char *>(&got));
    usleep(20000);
  }
  pcap_close(p);

  // No rate is given here, since only the bytes are compared; the times of the two captures
  // differ.
  ASSERT_EQ(evgen({"-w", path("same.pcap"), "-n", "60", "--foreign", "4", "--seed", "4"}).status,
            0);
  std::vector<CapturedFrame> written = read_capture(path("same.pcap"));
  // Must be an ASSERT: the loop indexes both vectors by the same i, and got.back() below needs a
  // frame.
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].bytes, written[i].bytes) << "frame " << i;
  // Paced to absolute deadlines: 78 intervals of 2.5 ms at least.
  EXPECT_GE(got.back().time_us - got.front().time_us, 78u * 2500 * 9 / 10);
}

}  // namespace

namespace {

// A run that fails at the start leaves neither of its two files behind.
TEST(EvgenFiles, AFailedStartLeavesNoFileBehind) {
  testkit::TempDir dir("evgen-files");
  const std::string evgen = testkit::program_path("evgen");
  const auto exists = [](const std::string &p) { return access(p.c_str(), F_OK) == 0; };

  // The directory "missing" is never made, so opening the file in it fails. The two runs break one
  // file each, so whichever file the program opens first, one of them checks that it does not stay
  // behind.
  const testkit::RunResult bad_expect = testkit::run_program(
      {evgen, "-w", dir.file("a.pcap"), "-n", "2", "--expect", dir.file("missing/a.txt")});
  EXPECT_EQ(bad_expect.status, 1);
  EXPECT_NE(bad_expect.err.find("missing/a.txt"), std::string::npos) << bad_expect.err;
  EXPECT_FALSE(exists(dir.file("a.pcap")));

  const testkit::RunResult bad_capture = testkit::run_program(
      {evgen, "-w", dir.file("missing/b.pcap"), "-n", "2", "--expect", dir.file("b.txt")});
  EXPECT_EQ(bad_capture.status, 1);
  EXPECT_FALSE(exists(dir.file("b.txt")));
}

}  // namespace
