// quemon live, as root, on a veth pair in a private network namespace:
// evgen sends event frames on one end and quemon captures on the other.
// evgen's --expect file holds the lines a correct quemon prints for them,
// computed from its queue model rather than by decoding.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/quemon-live/stalled_fifo.hpp"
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
    if (!std::filesystem::exists(program_path("evgen"))) {
      GTEST_FAIL() << "evgen not built at " << program_path("evgen");
    }
    ns_ = std::make_unique<NetNamespace>("qm-live");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    // No IPv6 chatter on the pair, so every frame is one of ours (the
    // files are missing when the kernel has no IPv6, and then so is it).
    ns_->run({"/bin/sh", "-c",
              "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
              "done 2>/dev/null; true"});
    ASSERT_EQ(ns_->run({system_program("ip"), "link", "add", kSender, "type", "veth", "peer",
                        "name", kCapture}),
              0);
    for (const char *end : {kSender, kCapture}) {
      ASSERT_EQ(ns_->run({system_program("ip"), "link", "set", end, "up"}), 0);
    }
  }

  /// Starts quemon on the capture end with extra args; its standard output
  /// goes to the file out. Returns once the capture is open: quemon writes
  /// what it has printed so far just before it starts capturing.
  std::unique_ptr<Process> start_quemon(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program_path("quemon"), "-i", kCapture};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions to_file;
    to_file.stdout_path = out_;
    auto p = std::make_unique<Process>(ns_->inside(argv), to_file);
    wait_until(20, [&] {
      return read_file(out_).find(std::string("Opening interface:") + kCapture + "\n") !=
             std::string::npos;
    });
    return p;
  }

  /// evgen's argv on the sending end, writing its expectation to expect.
  std::vector<std::string> evgen(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program_path("evgen"), "-i", kSender, "--expect", expect_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_->inside(argv);
  }

  /// What quemon printed after its confirmation lines.
  std::string report_lines(const std::string &head) {
    const std::string text = read_file(out_);
    EXPECT_EQ(text.substr(0, head.size()), head);
    return text.substr(std::min(head.size(), text.size()));
  }

  TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::string out_ = dir_.file("quemon.out");
  std::string expect_ = dir_.file("expect.txt");
};

TEST_F(QuemonLive, StopSignalPrintsStatsAndLosesNoLine) {
  struct Case {
    const char *name;
    int sig;
    bool stopped;  // frames arrive while quemon is stopped, then the signal
    const char *frames;
  };
  // 3000 frames waiting are more than one batch of the last round.
  for (const Case &c :
       {Case{"SIGINT", SIGINT, false, "300"}, Case{"SIGTERM", SIGTERM, false, "300"},
        Case{"SIGINT on frames not yet read", SIGINT, true, "300"},
        Case{"SIGTERM on 3000 frames not yet read", SIGTERM, true, "3000"}}) {
    SCOPED_TRACE(c.name);
    auto q = start_quemon({});
    if (c.stopped) {
      q->signal(SIGSTOP);
    }
    const RunResult sent = run_program(evgen({"-n", c.frames, "-s", "400", "--seed", "7"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The signal comes right after the last frame was sent: what is still
    // in the capture buffer must be decoded too.
    q->signal(c.sig);
    if (c.stopped) {
      q->signal(SIGCONT);
    }
    RunResult r;
    ASSERT_TRUE(q->wait_for(10, &r)) << "quemon did not end on the signal";
    EXPECT_EQ(r.status, 0);
    const std::string lines = report_lines(std::string("Opening interface:") + kCapture + "\n");
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(lines == read_file(expect_)) << "lines differ from evgen's expectation";
    const std::string stats = std::string("Pcap stats: ") + c.frames +
                              " packets captured.  Dropped 0 due to lack of resources\n";
    EXPECT_NE(r.err.find(stats), std::string::npos) << r.err;
    // Nothing else goes to standard error on a run like this one.
    EXPECT_EQ(r.err, stats);
  }
}

TEST_F(QuemonLive, BurstOfTenThousandFramesIsDecodedCompletely) {
  auto q = start_quemon({});
  const RunResult sent = run_program(evgen({"-n", "10000", "-r", "0"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  q->signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q->wait_for(30, &r)) << "quemon did not end on SIGINT";
  EXPECT_EQ(r.status, 0);
  const std::string lines = report_lines(std::string("Opening interface:") + kCapture + "\n");
  const std::string wanted = read_file(expect_);
  EXPECT_GT(wanted.size(), 10000u * 300 * 20) << "evgen's frames were not full of events";
  EXPECT_EQ(lines.size(), wanted.size());
  EXPECT_TRUE(lines == wanted) << "lines differ from evgen's expectation";
  EXPECT_NE(r.err.find("packets captured.  Dropped 0 due"), std::string::npos) << r.err;
}

TEST_F(QuemonLive, RunTimeEndsTheRunWithoutTraffic) {
  const double start = monotonic_seconds();
  auto q = start_quemon({"-V", "-r", "2"});
  RunResult r;
  ASSERT_TRUE(q->wait_for(10, &r)) << "quemon -r 2 did not end";
  const double took = monotonic_seconds() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 3.0);
  // The elapsed line follows each dispatch; the last is past the deadline.
  const std::string text = read_file(out_);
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
  const std::regex stats_line(
      "Pcap stats: [0-9]+ packets captured\\.  Dropped [0-9]+ due to lack "
      "of resources\n");
  EXPECT_TRUE(std::regex_match(r.err, stats_line)) << r.err;
}

TEST_F(QuemonLive, RunTimeEndsTheRunDuringTraffic) {
  const double start = monotonic_seconds();
  auto q = start_quemon({"-r", "2"});
  // 4 seconds of frames at 2000 a second: the sender outlasts the run,
  // then ends by itself with its expectation complete.
  Process sender(evgen({"-n", "8000", "-r", "2000", "-s", "200"}));
  RunResult r;
  ASSERT_TRUE(q->wait_for(10, &r)) << "quemon -r 2 did not end under traffic";
  const double took = monotonic_seconds() - start;
  const RunResult sent = sender.wait();
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 3.0);
  // What was decoded is the start of what was sent, in order, none lost.
  const std::string lines =
      report_lines(std::string("Running for 2 seconds.\nOpening interface:") + kCapture + "\n");
  EXPECT_GT(lines.size(), 1000u) << "hardly any traffic reached quemon";
  const std::string wanted = read_file(expect_);
  EXPECT_TRUE(wanted.starts_with(lines)) << "lines are not a prefix of evgen's expectation";
  EXPECT_TRUE(lines.empty() || lines.back() == '\n');
}

}  // namespace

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
  void start_flooded(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program_path("quemon"), "-V", "-i", kCapture};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = monotonic_seconds();
    RunOptions discard;
    discard.stdout_path = "/dev/null";
    quemon_ = std::make_unique<Process>(ns_->inside(argv), discard);
    flood_ = std::make_unique<Process>(
        ns_->inside({program_path("evgen"), "-i", kSender, "-n", "1000000000", "-s", "112"}));
  }

  /// Waits for quemon's end and checks that the flood was still going.
  void end_of_quemon(double seconds) {
    RunResult r;
    EXPECT_TRUE(quemon_->wait_for(seconds, &r)) << "quemon still running under the flood";
    RunResult sender;
    EXPECT_FALSE(flood_->wait_for(0, &sender)) << "the flood ended early: " << sender.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Pcap stats: "), std::string::npos)
        << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    // Dropped frames show that quemon was really overrun.
    EXPECT_EQ(r.err.find("Dropped 0 due"), std::string::npos) << "quemon kept up with the flood";
  }

  double started_ = 0;
  std::unique_ptr<Process> quemon_, flood_;
};

TEST_F(QuemonLiveFlood, RunTimeEndsTheRun) {
  start_flooded({"-r", "2"});
  end_of_quemon(8);
  // The deadline, then only the frames already in the ring: the flood
  // itself does not keep the run going.
  const double took = monotonic_seconds() - started_;
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.0);
}

TEST_F(QuemonLiveFlood, StopSignalEndsTheRun) {
  start_flooded({});
  usleep(1500000);
  const double signalled = monotonic_seconds();
  quemon_->signal(SIGINT);
  end_of_quemon(8);
  EXPECT_LT(monotonic_seconds() - signalled, 2.0);
}

}  // namespace

// The capture itself: promiscuous mode, the last round after the run time,
// a capture that fails, the status line of SIGUSR1, and link types other
// than Ethernet.

namespace {

using namespace testkit;

constexpr unsigned kPromiscuousFlag = 0x100;  // IFF_PROMISC

unsigned interface_flags(const NetNamespace &ns, const std::string &name) {
  const RunResult r = ns.exec({"/bin/cat", "/sys/class/net/" + name + "/flags"});
  return static_cast<unsigned>(strtoul(r.out.c_str(), nullptr, 16));
}

size_t count_lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(QuemonLive, CaptureIsPromiscuousWhileItRuns) {
  // The board sends to addresses that are not the capturing interface's;
  // on a NIC only promiscuous mode lets those frames through.
  ASSERT_EQ(interface_flags(*ns_, kCapture) & kPromiscuousFlag, 0u);
  auto q = start_quemon({});
  EXPECT_NE(interface_flags(*ns_, kCapture) & kPromiscuousFlag, 0u);
  q->signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q->wait_for(10, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(interface_flags(*ns_, kCapture) & kPromiscuousFlag, 0u);
}

TEST_F(QuemonLive, FramesReceivedBeforeTheDeadlineAreAllDecoded) {
  // quemon is stopped while the frames arrive and goes on only after its
  // run time is over: the last round must still take every one of them.
  const double start = monotonic_seconds();
  auto q = start_quemon({"-r", "2"});
  q->signal(SIGSTOP);
  const RunResult sent = run_program(evgen({"-n", "3000", "-s", "400", "--seed", "9"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  const double left = start + 2.5 - monotonic_seconds();
  ASSERT_GT(left, 0) << "sending took longer than the run time";
  usleep(static_cast<useconds_t>(left * 1e6));
  q->signal(SIGCONT);
  RunResult r;
  ASSERT_TRUE(q->wait_for(10, &r));
  EXPECT_EQ(r.status, 0);
  const std::string lines =
      report_lines(std::string("Running for 2 seconds.\nOpening interface:") + kCapture + "\n");
  EXPECT_EQ(count_lines(lines), count_lines(read_file(expect_)));
  EXPECT_TRUE(lines == read_file(expect_)) << "lines differ from evgen's expectation";
  EXPECT_EQ(r.err, "Pcap stats: 3000 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLive, VanishedInterfaceEndsWithStatisticsAndStatusOne) {
  auto q = start_quemon({});
  const RunResult sent = run_program(evgen({"-n", "100", "-s", "400", "--seed", "3"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(wait_until(10, [&] { return read_file(out_).size() >= read_file(expect_).size(); }));
  ASSERT_TRUE(ns_->ip({"link", "del", kSender}));  // takes its peer with it
  RunResult r;
  ASSERT_TRUE(q->wait_for(10, &r)) << "quemon did not notice its interface was gone";
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(report_lines(std::string("Opening interface:") + kCapture + "\n") ==
              read_file(expect_));
  EXPECT_EQ(r.err,
            "Err: pcap_dispatch(): The interface disappeared\n"
            "Pcap stats: 100 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLive, StatusSignalPrintsOneLineAndTheRunGoesOn) {
  RunOptions to_file;
  to_file.stdout_path = out_;
  Process q(ns_->inside({program_path("quemon"), "-i", kCapture}), to_file);
  ASSERT_TRUE(wait_until(20, [&] { return read_file(out_).find("Opening interface:") == 0; }));
  const RunResult sent = run_program(evgen({"-n", "300", "-s", "400", "--seed", "7"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string wanted = read_file(expect_);
  ASSERT_TRUE(wait_until(10, [&] { return read_file(out_).size() >= wanted.size(); }));
  const std::string status =
      "Status: 300 frames, " + std::to_string(count_lines(wanted)) + " events, 0 dropped\n";
  q.signal(SIGUSR1);
  EXPECT_TRUE(wait_until(5, [&] { return q.err_so_far() == status; })) << q.err_so_far();
  // Still capturing: more frames, a second status line, then the stop.
  const RunResult more = run_program(evgen({"-n", "20", "-s", "400", "--seed", "8"}));
  ASSERT_EQ(more.status, 0) << more.err;
  // The new frames' first times differ from evgen's (quemon carries the
  // time on from the earlier frames): only their number of lines is known.
  const size_t all_lines = 1 + count_lines(wanted) + count_lines(read_file(expect_));
  ASSERT_TRUE(wait_until(10, [&] { return count_lines(read_file(out_)) == all_lines; }));
  q.signal(SIGUSR1);
  EXPECT_TRUE(wait_until(5, [&] { return count_lines(q.err_so_far()) == 2; })) << q.err_so_far();
  q.signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q.wait_for(10, &r));
  EXPECT_EQ(r.status, 0);
  const std::string second = "Status: 320 frames, " +
                             std::to_string(count_lines(wanted) + count_lines(read_file(expect_))) +
                             " events, 0 dropped\n";
  EXPECT_EQ(r.err, status + second +
                       "Pcap stats: 320 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLive, LinkTypeOtherThanEthernetIsRefused) {
  // A tun device hands over bare IP packets (link type RAW).
  ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "qtun", "mode", "tun"}));
  ASSERT_TRUE(ns_->ip({"link", "set", "qtun", "up"}));
  const RunResult r = ns_->exec({program_path("quemon"), "-i", "qtun", "-r", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Running for 1 seconds.\nOpening interface:qtun\n");
  EXPECT_EQ(r.err,
            "Err: cannot decode link type RAW (Raw IP): only Ethernet and Linux cooked "
            "captures\n");
}

TEST_F(QuemonLive, AnyInterfaceIsDecodedAsLinuxCooked) {
  // The sender in a namespace of its own, so that "any" sees each frame
  // once, as it comes in on the capture end.
  NetNamespace sender_ns("qm-snd");
  ASSERT_TRUE(sender_ns.ok()) << sender_ns.error();
  // No IPv6 chatter from the sending end either (set before the move, so
  // that the interface takes it on).
  sender_ns.run({"/bin/sh", "-c",
                 "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
                 "done 2>/dev/null; true"});
  ASSERT_TRUE(ns_->ip({"link", "set", kSender, "netns", sender_ns.name()}));
  ASSERT_TRUE(sender_ns.ip({"link", "set", kSender, "up"}));
  RunOptions to_file;
  to_file.stdout_path = out_;
  Process q(ns_->inside({program_path("quemon"), "-i", "any"}), to_file);
  ASSERT_TRUE(wait_until(20, [&] { return read_file(out_) == "Opening interface:any\n"; }));
  const RunResult sent = sender_ns.exec({program_path("evgen"), "-i", kSender, "--expect", expect_,
                                         "-n", "200", "-s", "700", "--seed", "4"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  q.signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q.wait_for(10, &r));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(read_file(expect_).size(), 0u);
  EXPECT_TRUE(report_lines("Opening interface:any\n") == read_file(expect_))
      << "lines differ from evgen's expectation";
  EXPECT_EQ(r.err, "Pcap stats: 200 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLive, AnyInterfaceOnAPairDecodesEachEventOnceWithTimesNeverGoingBack) {
  // Both ends in quemon's namespace: "any" sees every frame leave the
  // sender and arrive at the capture end; only the arrival may count.
  RunOptions to_file;
  to_file.stdout_path = out_;
  Process q(ns_->inside({program_path("quemon"), "-i", "any"}), to_file);
  ASSERT_TRUE(wait_until(20, [&] { return read_file(out_) == "Opening interface:any\n"; }));
  const RunResult sent = run_program(evgen({"-n", "2000", "-r", "4000", "--seed", "8"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  q.signal(SIGINT);
  RunResult r;
  ASSERT_TRUE(q.wait_for(10, &r));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string lines = report_lines("Opening interface:any\n");
  const std::string expected = read_file(expect_);
  EXPECT_GT(expected.size(), 0u);
  EXPECT_EQ(count_lines(lines), count_lines(expected)) << "events decoded more than once";
  EXPECT_TRUE(lines == expected) << "lines differ from evgen's expectation";
  // The time is the second field; a copy decoded late takes it back.
  unsigned long long last = 0;
  size_t backwards = 0;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    const unsigned long long t = std::strtoull(lines.c_str() + at + 2, nullptr, 10);
    backwards += t < last ? 1 : 0;
    last = t;
    at = end + 1;
  }
  EXPECT_EQ(backwards, 0u) << "times went back";
  // Counted once too, and none reported as left undecoded.
  EXPECT_EQ(r.err, "Pcap stats: 2000 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLive, TcpdumpAnyCapturesAreDecoded) {
  const std::string tcpdump = system_program("tcpdump");
  if (tcpdump.empty()) {
    GTEST_SKIP() << "tcpdump is not installed";
  }
  struct Case {
    const char *name;
    std::vector<std::string> link;  // tcpdump's link type option
  };
  for (const Case &c :
       {Case{"tcpdump's default for any", {}}, Case{"Linux cooked v1", {"-y", "LINUX_SLL"}},
        Case{"Linux cooked v2", {"-y", "LINUX_SLL2"}}}) {
    SCOPED_TRACE(c.name);
    const std::string capture = dir_.file("any.pcap");
    // Incoming frames only: on "any" each frame is seen leaving one end
    // and arriving at the other.
    std::vector<std::string> argv = {tcpdump, "-i",    "any", "-Q",
                                     "in",    "-n",    "-U",  "--immediate-mode",
                                     "-B",    "16384", "-w",  capture};
    argv.insert(argv.end(), c.link.begin(), c.link.end());
    Process dump(ns_->inside(argv));
    ASSERT_TRUE(wait_until(20, [&] {
      return dump.err_so_far().find("listening on") != std::string::npos;
    })) << dump.err_so_far();
    const RunResult sent =
        run_program(evgen({"-n", "150", "-s", "900", "-r", "1000", "--seed", "6"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    usleep(300000);
    dump.signal(SIGINT);
    const RunResult dumped = dump.wait();
    ASSERT_NE(dumped.err.find("150 packets captured"), std::string::npos) << dumped.err;
    const RunResult r = run_program({program_path("quemon"), "-o", capture});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == "Reading from file " + capture + ".\n" + read_file(expect_))
        << "lines differ from evgen's expectation";
  }
}

}  // namespace

// Signals while the output waits for a reader that does not read: the
// first stops the capture and every line decoded is still written once the
// reader reads; a second one ends quemon at once, saying how many lines
// were never written.

namespace {

using namespace testkit;
using quemon_test::StalledFifo;

class QuemonLiveStalled : public QuemonLive {
 protected:
  /// quemon on the capture end writing into the FIFO, then frames (12,000
  /// full ones unless told otherwise): far more lines than the pipe and
  /// quemon's queue hold, and fewer frames than the capture buffer does, so
  /// nothing is dropped.
  void start_stalled(const char *frames = "12000") {
    ASSERT_TRUE(fifo_.ok());
    RunOptions to_fifo;
    to_fifo.stdout_path = fifo_.path();
    quemon_ =
        std::make_unique<Process>(ns_->inside({program_path("quemon"), "-i", kCapture}), to_fifo);
    ASSERT_TRUE(wait_until(20, [&] { return fifo_.waiting() > 0; })) << "quemon did not start";
    const RunResult sent = run_program(evgen({"-n", frames, "-r", "0", "--seed", "12"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(fifo_.wait_for_stall(20)) << "quemon's output never stalled";
    ASSERT_GT(read_file(expect_).size(), 64u << 20) << "too few lines to fill quemon's queue";
  }

  StalledFifo fifo_{dir_.file("out.fifo")};
  std::unique_ptr<Process> quemon_;
};

TEST_F(QuemonLiveStalled, FirstSignalStopsAndEveryDecodedLineIsWritten) {
  start_stalled();
  quemon_->signal(SIGINT);
  RunResult r;
  EXPECT_FALSE(quemon_->wait_for(1, &r)) << "quemon ended with its lines unwritten: " << r.err;
  const std::string text = fifo_.drain(60);
  ASSERT_TRUE(quemon_->wait_for(10, &r));
  EXPECT_EQ(r.status, 0);
  const std::string head = std::string("Opening interface:") + kCapture + "\n";
  ASSERT_TRUE(text.starts_with(head));
  EXPECT_TRUE(text.substr(head.size()) == read_file(expect_))
      << "lines differ from evgen's expectation";
  EXPECT_EQ(r.err, "Pcap stats: 12000 packets captured.  Dropped 0 due to lack of resources\n");
}

TEST_F(QuemonLiveStalled, SecondSignalEndsAtOnceSayingHowManyLinesWereLost) {
  start_stalled();
  quemon_->signal(SIGINT);
  RunResult r;
  EXPECT_FALSE(quemon_->wait_for(1, &r)) << "quemon ended on the first signal: " << r.err;
  quemon_->signal(SIGTERM);
  ASSERT_TRUE(quemon_->wait_for(3, &r)) << "quemon did not end on the second signal";
  EXPECT_EQ(r.status, 1);
  // The line of the second stop, then the statistics as at any end of a
  // capture: every frame reached the buffer, and the stalled output kept
  // quemon from some of them.
  unsigned long long lost = 0, left = 0;
  char tail = 0;
  ASSERT_EQ(sscanf(r.err.c_str(),
                   "Err: stopped a second time: %llu lines not written\n"
                   "Pcap stats: 12000 packets captured.  Dropped 0 due to lack of resources\n"
                   "Not decoded: %llu packets still in the capture buffer at the end%c",
                   &lost, &left, &tail),
            3)
      << r.err;
  EXPECT_EQ(tail, '\n');
  EXPECT_EQ(r.err, "Err: stopped a second time: " + std::to_string(lost) +
                       " lines not written\n"
                       "Pcap stats: 12000 packets captured.  Dropped 0 due to lack of resources\n"
                       "Not decoded: " +
                       std::to_string(left) + " packets still in the capture buffer at the end\n");
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 12000u);
  // What had gone into the pipe is still there, the start of the lines;
  // with the lines not written it is at most everything evgen sent.
  const std::string text = fifo_.drain(10);
  const std::string head = std::string("Opening interface:") + kCapture + "\n";
  ASSERT_TRUE(text.starts_with(head));
  const std::string wanted = read_file(expect_);
  EXPECT_TRUE(wanted.starts_with(text.substr(head.size())));
  EXPECT_GT(lost, 0u);
  EXPECT_LE(count_lines(text) - 1 + lost, count_lines(wanted));
}

TEST_F(QuemonLiveStalled, FramesTheStalledReaderCostsAreCountedAsDropped) {
  // More frames than the capture buffer holds behind a reader that does
  // not read: the rest are dropped, and the statistics say so.
  start_stalled("28000");
  quemon_->signal(SIGINT);
  const std::string text = fifo_.drain(60);
  RunResult r;
  ASSERT_TRUE(quemon_->wait_for(10, &r));
  EXPECT_EQ(r.status, 0);
  unsigned long long captured = 0, dropped = 0;
  ASSERT_EQ(sscanf(r.err.c_str(), "Pcap stats: %llu packets captured.  Dropped %llu", &captured,
                   &dropped),
            2)
      << r.err;
  EXPECT_EQ(captured, 28000u);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 28000u);
  EXPECT_EQ(count_lines(r.err), 1u) << "every frame not dropped was decoded: " << r.err;
  // The frames that found room are the first ones, decoded in order.
  const std::string head = std::string("Opening interface:") + kCapture + "\n";
  ASSERT_TRUE(text.starts_with(head));
  const std::string wanted = read_file(expect_);
  EXPECT_TRUE(wanted.starts_with(text.substr(head.size())));
  EXPECT_LT(text.size() - head.size(), wanted.size());
}

}  // namespace
