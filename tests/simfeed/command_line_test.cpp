// simfeed-run's and simsink's command lines in the dialect our tools share:
// one meaning per letter (the old letters refused), options after
// operands, a missing value named as typed, ambiguous prefixes, --version;
// and simfeed-run's note on a terminal of when its final sleep ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/simfeed/fixture.hpp"
#include "tests/support/testkit.hpp"

namespace {

using testkit::program_path;
using testkit::run_program;
using testkit::RunResult;
using namespace simfeed_test;

struct LineCase {
  std::vector<std::string> argv;  // argv[0] is the program's name
  std::string first_line;         // of standard error, after "PROGRAM: "
};

TEST(CommandLine, RefusesOldLettersAndNamesWhatWasTyped) {
  const LineCase cases[] = {
      // Letters that moved are refused, never read in their old sense.
      {{"simfeed-run", "-s", "10.0.0.1"}, "invalid option -- 's'"},
      {{"simfeed-run", "-d", "10.0.0.2"}, "invalid option -- 'd'"},
      {{"simfeed-run", "-r", "7"}, "invalid option -- 'r'"},
      {{"simfeed-run", "-w", "100"}, "invalid option -- 'w'"},
      {{"simsink", "-i", "100"}, "invalid option -- 'i'"},
      {{"simsink", "-d", "100"}, "invalid option -- 'd'"},
      {{"simsink", "-s", "100"}, "invalid option -- 's'"},
      {{"simsink", "--bogus=1"}, "unrecognized option '--bogus=1'"},
      {{"simfeed-run", "stray", "--bogus"}, "unrecognized option '--bogus'"},
      // A missing value names the option, wherever it stands.
      {{"simfeed-run", "--count"}, "option '--count' requires an argument"},
      {{"simfeed-run", "stray", "--reply-timeout"},
       "option '--reply-timeout' requires an argument"},
      {{"simfeed-run", "stray", "--reply"}, "option '--reply-timeout' requires an argument"},
      {{"simfeed-run", "-n"}, "option requires an argument -- 'n'"},
      {{"simsink", "-vI"}, "option requires an argument -- 'I'"},
      {{"simsink", "stray", "--trust-uid"}, "option '--trust-uid' requires an argument"},
      {{"simsink", "--verbose=1"}, "option '--verbose' doesn't allow an argument"},
      // Ambiguous prefixes.
      {{"simfeed-run", "--p", "5"},
       "option '--p' is ambiguous; possibilities: '--payload-len' '--peer' '--protocol'"},
      {{"simfeed-run", "--s=1"},
       "option '--s=1' is ambiguous; possibilities: '--src-ip' '--src-port' '--seed'"},
      {{"simsink", "--p", "5"}, "option '--p' is ambiguous; possibilities: '--port' '--protocol'"},
      // Options after an operand are still read; the operand is refused.
      {{"simfeed-run", "stray", "-n", "5"}, "unexpected argument 'stray'"},
      {{"simsink", "stray", "--delay", "5"}, "unexpected argument 'stray'"},
      // The values of the new and moved options.
      {{"simfeed-run", "--reply-timeout", "0"}, "the reply timeout must be at least 1 ms"},
      {{"simfeed-run", "--trust-uid", "-1"}, "bad user id '-1' (0 to 4294967294)"},
      {{"simfeed-run", "-W", "soon"}, "bad wait 'soon' (0 to 4294967295)"},
      {{"simsink", "--snaplen", "41"}, "snaplen below the 42 header bytes"},
      {{"simsink", "-I", "x"}, "bad idle time 'x' (0 to 86400000)"},
  };
  for (const LineCase &c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = program_path(c.argv[0]);
    std::string shown;
    for (const std::string &a : c.argv) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2);
    // One line, then where the help is; never the whole usage.
    EXPECT_EQ(r.err, c.argv[0] + ": " + c.first_line + "\nTry '" + c.argv[0] +
                         " --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
}

// A sink or a sender that cannot start says why and what to do next, in
// one line that names its program.
TEST(CommandLine, StartFailuresSayWhatToDoNext) {
  Scratch s(50);
  testkit::Process first = start_sink(s, {});
  const std::string port = std::to_string(s.port);
  RunResult r = run_program({program_path("simsink"), "-p", port, "-I", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "simsink: netlink port id " + port +
                       " is already held by another socket, most likely another simsink; stop "
                       "it, or listen on another port id with -p ID (and give simfeed-run the "
                       "same -p)\n");
  first.signal(SIGTERM);
  first.wait();

  Scratch none(51);
  const std::string free_port = std::to_string(none.port);
  const std::string hint =
      "start one first (simsink -p " + free_port + " &) or give its port id with -p ID\n";
  r = run_program({program_path("simfeed-run"), "-p", free_port, "-W", "0", "-n", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "simfeed-run: no simulator holds netlink port id " + free_port +
                       "; nothing sent; " + hint);
  r = run_program({program_path("simfeed-run"), "-p", free_port, "-W", "30", "-n", "1"});
  EXPECT_EQ(r.status, 1);
  // The wait's last look at /proc/net/netlink may find it changing under
  // the other tests' sockets; the owner check then says the same its way.
  const std::string waited =
      "simfeed-run: no simulator holds netlink port id " + free_port + " (waited 30 ms); " + hint;
  const std::string checked =
      "simfeed-run: no simulator holds netlink port id " + free_port + "; nothing sent; " + hint;
  EXPECT_TRUE(r.err == waited || r.err == checked) << r.err;

  // The path once, with the reason.
  const std::string missing = s.dir.file("no-such-dir") + "/run.pcap";
  r = run_program({program_path("simsink"), "-p", "0", "-w", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "simsink: cannot write " + missing + ": No such file or directory\n");
}

// The default port id, where a sink started without -p listens: the hint
// names plain simsink. In a namespace of its own, so that no sink of
// another run holds it.
TEST(CommandLine, NoSinkOnTheDefaultPortIdNamesPlainSimsink) {
  const std::string reason = testkit::needs_root("for a network namespace");
  if (!reason.empty()) GTEST_SKIP() << reason;
  testkit::NetNamespace ns("sfh");
  ASSERT_TRUE(ns.ok());
  const RunResult r = ns.exec({program_path("simfeed-run"), "-W", "0", "-n", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "simfeed-run: no simulator holds netlink port id 1397312768; nothing sent; start one "
            "first (simsink &) or give its port id with -p ID\n");
}

TEST(CommandLine, NewLettersAndLongFormsWorkAfterOperandsToo) {
  // The moved options in use: -a/-A, --seed, -W on the sender; -I,
  // --delay, --snaplen on the sink.
  Scratch s(40);
  const std::string pcap = s.path("new.pcap");
  testkit::Process sink =
      start_sink(s, {"--delay", "1000", "--snaplen", "60", "-w", pcap, "-n", "150"});
  std::string out, err;
  ASSERT_EQ(run_feed(s,
                     {"-a", "192.168.7.1", "-A", "192.168.7.2", "--seed", "5", "-W", "500", "-n",
                      "150", "-g", "exp:5us", "-L", "uniform:100:200"},
                     &out, &err),
            0)
      << err;
  ASSERT_EQ(sink.wait().status, 0);
  const std::vector<Packet> pkts = read_capture(pcap);
  ASSERT_EQ(pkts.size(), 150u);
  EXPECT_EQ(pkts[0].caplen, 60u);
  EXPECT_EQ(be32(pkts[0].bytes, 26), 0xC0A80701u);
  EXPECT_EQ(be32(pkts[0].bytes, 30), 0xC0A80702u);

  for (const char *prog : {"simfeed-run", "simsink"}) {
    const RunResult v = run_program({program_path(prog), "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind(std::string(prog) + " (quemon-platform) ", 0), 0u) << v.out;
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
    const RunResult h = run_program({program_path(prog), "--help"});
    for (const char *opt : {"--trust-uid", "--version"})
      EXPECT_NE(h.out.find(opt), std::string::npos) << prog;
  }
}

// A pseudo-terminal whose far end a child gets as standard error.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  std::string drain() {
    std::string text;
    char buf[512];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    return text;
  }
};

TEST(CommandLine, SaysOnATerminalWhenTheFinalSleepEnds) {
  // 101 descriptors 10 ms apart: the final sleep lasts about two seconds.
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "standard error a terminal" : "standard error a file");
    Scratch s(terminal ? 41 : 42);
    testkit::Process sink = start_sink(s, {"-n", "101"});
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    testkit::RunOptions o;
    o.stderr_path = terminal ? pty.slave : s.path("err.txt");
    const RunResult r = run_program({program_path("simfeed-run"), "-p", std::to_string(s.port),
                                     "-n", "101", "-g", "const:10ms"},
                                    o);
    ASSERT_EQ(r.status, 0);
    const std::string err = terminal ? pty.drain() : testkit::read_file(s.path("err.txt"));
    const std::string note = "simfeed-run: the final sleep ends at ";
    if (terminal) {
      ASSERT_EQ(err.rfind(note, 0), 0u) << err;
      EXPECT_TRUE(std::regex_search(err, std::regex(" \\(in [12]\\.[0-9] s\\)\r?\n$"))) << err;
      EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    // The sender's own lines are as ever.
    EXPECT_NE(r.out.find("Complete. sent 101 packets\nfinal sleep time "), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("simfeed-run"), std::string::npos);
    sink.wait();
  }
}

}  // namespace
