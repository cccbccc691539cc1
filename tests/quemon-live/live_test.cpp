// quemon live, as root, on a veth pair in a private network namespace:
// evgen sends event frames on one end and quemon captures on the other.
// evgen's --expect file holds the lines a correct quemon prints for them,
// computed from its queue model rather than by decoding.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

constexpr const char *kSender = "qsend";
constexpr const char *kCapture = "qcap";

class QuemonLive : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "live capture tests need root (a network namespace and packet sockets)";
    }
    if (!std::filesystem::exists(programPath("evgen"))) {
      GTEST_FAIL() << "evgen not built at " << programPath("evgen");
    }
    ns = std::make_unique<NetNamespace>("qm-live");
    ASSERT_TRUE(ns->ok()) << ns->error();
    // No IPv6 chatter on the pair, so every frame is one of ours (the
    // files are missing when the kernel has no IPv6, and then so is it).
    ns->run({"/bin/sh", "-c",
             "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
             "done 2>/dev/null; true"});
    ASSERT_EQ(ns->run({systemProgram("ip"), "link", "add", kSender, "type", "veth", "peer",
                       "name", kCapture}),
              0);
    for (const char *end : {kSender, kCapture}) {
      ASSERT_EQ(ns->run({systemProgram("ip"), "link", "set", end, "up"}), 0);
    }
  }

  /// Starts quemon on the capture end with extra args; its standard output
  /// goes to the file out. Returns once the capture is open: quemon writes
  /// what it has printed so far just before it starts capturing.
  std::unique_ptr<Process> startQuemon(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {programPath("quemon"), "-i", kCapture};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions to_file;
    to_file.stdout_path = out;
    auto p = std::make_unique<Process>(ns->inside(argv), to_file);
    waitUntil(20, [&] {
      return readFile(out).find(std::string("Opening interface:") + kCapture + "\n") !=
             std::string::npos;
    });
    return p;
  }

  /// evgen's argv on the sending end, writing its expectation to expect.
  std::vector<std::string> evgen(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {programPath("evgen"), "-i", kSender, "--expect", expect};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns->inside(argv);
  }

  /// What quemon printed after its confirmation lines.
  std::string reportLines(const std::string &head) {
    const std::string text = readFile(out);
    EXPECT_EQ(text.substr(0, head.size()), head);
    return text.substr(std::min(head.size(), text.size()));
  }

  TempDir dir;
  std::unique_ptr<NetNamespace> ns;
  std::string out = dir.file("quemon.out");
  std::string expect = dir.file("expect.txt");
};

TEST_F(QuemonLive, StopSignalPrintsStatsAndLosesNoLine) {
  struct Case {
    const char *name;
    int sig;
    bool stopped; // frames arrive while quemon is stopped, then the signal
  };
  for (const Case &c : {Case{"SIGINT", SIGINT, false}, Case{"SIGTERM", SIGTERM, false},
                        Case{"SIGINT on frames not yet read", SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    auto q = startQuemon({});
    if (c.stopped) {
      q->signal(SIGSTOP);
    }
    const RunResult sent = runProgram(evgen({"-n", "300", "-s", "400", "--seed", "7"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The signal comes right after the last frame was sent: what is still
    // in the capture buffer must be decoded too.
    q->signal(c.sig);
    if (c.stopped) {
      q->signal(SIGCONT);
    }
    RunResult r;
    ASSERT_TRUE(q->waitFor(10, &r)) << "quemon did not end on the signal";
    EXPECT_EQ(r.status, 0);
    const std::string lines = reportLines(std::string("Opening interface:") + kCapture + "\n");
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(lines == readFile(expect)) << "lines differ from evgen's expectation";
    EXPECT_NE(r.err.find("Pcap stats: 300 packets captured.  Dropped 0 due to lack of resources\n"),
              std::string::npos)
        << r.err;
    // Nothing else goes to standard error on a run like this one.
    EXPECT_EQ(r.err, "Pcap stats: 300 packets captured.  Dropped 0 due to lack of resources\n");
  }
}

TEST_F(QuemonLive, BurstOfTenThousandFramesIsDecodedCompletely) {
  auto q = startQuemon({});
  const RunResult sent = runProgram(evgen({"-n", "10000", "-r", "0"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  q->signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q->waitFor(30, &r)) << "quemon did not end on SIGINT";
  EXPECT_EQ(r.status, 0);
  const std::string lines = reportLines(std::string("Opening interface:") + kCapture + "\n");
  const std::string wanted = readFile(expect);
  EXPECT_GT(wanted.size(), 10000u * 300 * 20) << "evgen's frames were not full of events";
  EXPECT_EQ(lines.size(), wanted.size());
  EXPECT_TRUE(lines == wanted) << "lines differ from evgen's expectation";
  EXPECT_NE(r.err.find("packets captured.  Dropped 0 due"), std::string::npos) << r.err;
}

TEST_F(QuemonLive, RunTimeEndsTheRunWithoutTraffic) {
  const double start = monotonicSeconds();
  auto q = startQuemon({"-V", "-r", "2"});
  RunResult r;
  ASSERT_TRUE(q->waitFor(10, &r)) << "quemon -r 2 did not end";
  const double took = monotonicSeconds() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 3.0);
  // The elapsed line follows each dispatch; the last is past the deadline.
  const std::string text = readFile(out);
  const size_t at = text.rfind("i've been running for ");
  ASSERT_NE(at, std::string::npos) << text;
  const double elapsed = atof(text.c_str() + at + 22);
  EXPECT_GE(elapsed, 2.0) << text;
  EXPECT_LT(elapsed, 3.0) << text;
  EXPECT_TRUE(text.starts_with("Running for 2 seconds.\nOpening interface:")) << text;
  EXPECT_NE(r.err.find("Pcap stats: "), std::string::npos) << r.err;
  // Every elapsed line is exactly "i've been running for %f \n": six
  // decimals, then a blank before the newline.
  const std::regex elapsed_line("i've been running for [0-9]+\\.[0-9]{6} ");
  size_t elapsed_lines = 0;
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    ASSERT_NE(nl, std::string::npos) << "last line has no newline: " << text.substr(from);
    const std::string line = text.substr(from, nl - from);
    if (line.starts_with("i've")) {
      EXPECT_TRUE(std::regex_match(line, elapsed_line)) << '"' << line << '"';
      ++elapsed_lines;
    }
    from = nl + 1;
  }
  EXPECT_GE(elapsed_lines, 1u);
  const std::regex stats_line("Pcap stats: [0-9]+ packets captured\\.  Dropped [0-9]+ due to lack "
                              "of resources\n");
  EXPECT_TRUE(std::regex_match(r.err, stats_line)) << r.err;
}

TEST_F(QuemonLive, RunTimeEndsTheRunDuringTraffic) {
  const double start = monotonicSeconds();
  auto q = startQuemon({"-r", "2"});
  // 4 seconds of frames at 2000 a second: the sender outlasts the run,
  // then ends by itself with its expectation complete.
  Process sender(evgen({"-n", "8000", "-r", "2000", "-s", "200"}));
  RunResult r;
  ASSERT_TRUE(q->waitFor(10, &r)) << "quemon -r 2 did not end under traffic";
  const double took = monotonicSeconds() - start;
  const RunResult sent = sender.wait();
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 3.0);
  // What was decoded is the start of what was sent, in order, none lost.
  const std::string lines =
      reportLines(std::string("Running for 2 seconds.\nOpening interface:") + kCapture + "\n");
  EXPECT_GT(lines.size(), 1000u) << "hardly any traffic reached quemon";
  const std::string wanted = readFile(expect);
  EXPECT_TRUE(wanted.starts_with(lines)) << "lines are not a prefix of evgen's expectation";
  EXPECT_TRUE(lines.empty() || lines.back() == '\n');
}

} // namespace

// Frames that come faster than quemon decodes them (with -V every frame
// becomes hundreds of lines) must not hold a run open: the run time and a
// stop signal end it while the flood goes on.

namespace {

using namespace testkit;

class QuemonLiveFlood : public QuemonLive {
protected:
  /// quemon -V with args on the capture end, output thrown away, under a
  /// flood of frames that outlasts the test (snapshots only: the dump alone
  /// is enough to overrun quemon, and the ring drains soon at the end).
  void startFlooded(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {programPath("quemon"), "-V", "-i", kCapture};
    argv.insert(argv.end(), args.begin(), args.end());
    started = monotonicSeconds();
    RunOptions discard;
    discard.stdout_path = "/dev/null";
    quemon = std::make_unique<Process>(ns->inside(argv), discard);
    flood = std::make_unique<Process>(
        ns->inside({programPath("evgen"), "-i", kSender, "-n", "1000000000", "-s", "112"}));
  }

  /// Waits for quemon's end and checks that the flood was still going.
  void endOfQuemon(double seconds) {
    RunResult r;
    EXPECT_TRUE(quemon->waitFor(seconds, &r)) << "quemon still running under the flood";
    RunResult sender;
    EXPECT_FALSE(flood->waitFor(0, &sender)) << "the flood ended early: " << sender.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Pcap stats: "), std::string::npos)
        << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    // Dropped frames show that quemon was really overrun.
    EXPECT_EQ(r.err.find("Dropped 0 due"), std::string::npos) << "quemon kept up with the flood";
  }

  double started = 0;
  std::unique_ptr<Process> quemon, flood;
};

TEST_F(QuemonLiveFlood, RunTimeEndsTheRun) {
  startFlooded({"-r", "2"});
  endOfQuemon(8);
  // The deadline, then only the frames already in the ring: the flood
  // itself does not keep the run going.
  const double took = monotonicSeconds() - started;
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.0);
}

TEST_F(QuemonLiveFlood, StopSignalEndsTheRun) {
  startFlooded({});
  usleep(1500000);
  const double signalled = monotonicSeconds();
  quemon->signal(SIGINT);
  endOfQuemon(8);
  EXPECT_LT(monotonicSeconds() - signalled, 2.0);
}

} // namespace
