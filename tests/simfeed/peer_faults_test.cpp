// simsink and simfeed-run under a hostile, stalled or absent peer, over real
// NETLINK_USERSOCK sockets: another user (a child at uid 65534) injecting,
// squatting the port id or flooding marks; a sink that is killed, stops at
// its count or never answers; bad records, long datagrams, and two flows
// into one sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/simfeed/fixture.hpp"
#include "tests/support/testkit.hpp"

namespace {

using testkit::as_user;
using testkit::monotonic_seconds;
using testkit::Process;
using testkit::program_path;
using testkit::run_program;
using testkit::RunResult;
using testkit::test_program_path;
using namespace simfeed_test;

constexpr uid_t kNobody = 65534;

bool wait_ready(Process &p, double seconds = 5) {
  return testkit::wait_until(
      seconds, [&] { return p.out_so_far().find("ready\n") != std::string::npos; }, 0.01);
}

// The per-sender lines of a sink's summary, by port id.
struct SenderLine {
  uint64_t descriptors, starts, out_of_order, unplaced;
  uint64_t first_tx, last_tx;
};
std::map<uint32_t, SenderLine> sender_lines(const std::string &out) {
  std::map<uint32_t, SenderLine> m;
  const std::regex line(
      "sender (\\d+): descriptors (\\d+), start messages (\\d+), marks \\d+, out of order (\\d+), "
      "unplaced (\\d+), first tx time ([0-9.]+), last tx time ([0-9.]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const std::smatch &g = *it;
    m[uint32_t(std::stoul(g[1]))] = {std::stoull(g[2]), std::stoull(g[3]), std::stoull(g[4]),
                                     std::stoull(g[5]), parse_time(g[6]),  parse_time(g[7])};
  }
  return m;
}

#define QM_NEEDS_ROOT()                                                           \
  do {                                                                            \
    const std::string why = testkit::needs_root("to run a process at uid 65534"); \
    if (!why.empty()) GTEST_SKIP() << why;                                        \
  } while (0)

// Another user's forged start message and descriptors never reach the
// capture; trusted, that user's flow has a timeline of its own.
TEST(HostilePeer, SinkTakesDatagramsOnlyFromTrustedUsers) {
  QM_NEEDS_ROOT();
  struct Case {
    const char *name;
    bool trusted;
  } cases[] = {{"another user", false}, {"another user, trusted", true}};
  int k = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(k++);
    const std::string pcap = s.path("flow.pcap");
    std::vector<std::string> opts = {"-w", pcap, "-n", c.trusted ? "253" : "250"};
    if (c.trusted) opts.insert(opts.end(), {"--trust-uid", "65534"});
    Process sink = start_sink(s, opts);
    const RunResult forged = run_program(as_user(
        kNobody, kNobody,
        {public_copy(s, "nl_peer", true), "inject", std::to_string(s.port), "100", "100", "100"}));
    ASSERT_EQ(forged.status, 0) << forged.err;
    ASSERT_EQ(forged.out, "sent 4\n");  // the kernel took all four
    std::string feed;
    ASSERT_EQ(run_feed(s, {"-n", "250", "-g", "const:10us"}, &feed), 0) << feed;
    const RunResult r = sink.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary(r.out);
    const std::vector<Packet> pkts = read_capture(pcap);
    size_t forged_packets = 0;
    for (const Packet &p : pkts) forged_packets += be32(p.bytes, 26) == 0x0A000063;  // 10.0.0.99
    EXPECT_EQ(sum["unplaced"], "0");
    EXPECT_EQ(sum["out of order"], "0");
    if (!c.trusted) {
      EXPECT_EQ(sum["refused"], "4");
      EXPECT_EQ(sum["start messages"], "1");
      EXPECT_EQ(sum["senders"], "1");
      EXPECT_EQ(pkts.size(), 250u);
      EXPECT_EQ(forged_packets, 0u);
    } else {
      EXPECT_EQ(sum["refused"], "0");
      EXPECT_EQ(sum["start messages"], "2");
      EXPECT_EQ(sum["senders"], "2");
      EXPECT_EQ(pkts.size(), 253u);
      EXPECT_EQ(forged_packets, 3u);
    }
  }
}

// A port id held by another user's process: simfeed-run sends it nothing,
// unless that user is trusted; and where it cannot see the holder (not
// root, another user's socket), it says so and sends nothing either.
TEST(HostilePeer, SenderRefusesAPortIdHeldByAnotherUser) {
  QM_NEEDS_ROOT();
  Scratch s(3);
  Process squatter(
      as_user(kNobody, kNobody,
              {public_copy(s, "nl_peer", true), "hold", std::to_string(s.port), "answer"}));
  ASSERT_TRUE(wait_ready(squatter)) << squatter.err_so_far();

  // The real simulator cannot have the id any more.
  const RunResult late_sink = run_program({program_path("simsink"), "-p", std::to_string(s.port)});
  EXPECT_EQ(late_sink.status, 1);
  EXPECT_EQ(late_sink.err, "simsink: netlink port id " + std::to_string(s.port) +
                               " is already held by another socket, most likely another simsink; "
                               "stop it, or listen on another port id with -p ID (and give "
                               "simfeed-run the same -p)\n");

  std::string out, err;
  EXPECT_EQ(run_feed(s, {"-n", "250", "-g", "const:10us"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "simfeed-run: netlink port id " + std::to_string(s.port) + " is held by process " +
                std::to_string(squatter.pid()) +
                " of uid 65534, a user not trusted (--trust-uid 65534 trusts it); nothing sent\n");

  // Told to trust that user, it feeds that process and takes its answers.
  EXPECT_EQ(run_feed(s, {"-n", "250", "-g", "const:10us", "--trust-uid", "65534"}, &out, &err), 0)
      << err;
  EXPECT_NE(out.find("Complete. sent 250 packets\n"), std::string::npos) << out;
  EXPECT_EQ(err, "");
  squatter.signal(SIGTERM);
  EXPECT_GT(number_after(squatter.wait().out, "received "), 250u);

  // As uid 65534 against root's sink: the holder cannot be seen.
  Scratch t(4);
  Process sink = start_sink(t, {});
  const RunResult blind = run_program(as_user(
      kNobody, kNobody, {public_copy(t, "simfeed-run"), "-p", std::to_string(t.port), "-n", "10"}));
  EXPECT_EQ(blind.status, 1);
  EXPECT_EQ(blind.err,
            "simfeed-run: cannot see who holds netlink port id " + std::to_string(t.port) +
                ": its socket belongs to another user's process, whose descriptors only root"
                " may read; nothing sent\n");
  EXPECT_EQ(blind.out, "");
  sink.signal(SIGTERM);
  EXPECT_EQ(summary(sink.wait().out)["descriptors"], "0");
}

// A process that floods marks and never reads its socket: the sink neither
// blocks on its replies nor stops serving others, and still ends at once.
TEST(HostilePeer, AMarkFloodNeitherWedgesTheSinkNorKeepsItFromEnding) {
  QM_NEEDS_ROOT();
  struct Case {
    const char *name;
    bool trusted;
    int signal;
  } cases[] = {{"flood of another user, SIGTERM", false, SIGTERM},
               {"flood of a trusted user whose queue fills, SIGINT", true, SIGINT}};
  int k = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(k++);
    std::vector<std::string> opts;
    if (c.trusted) opts = {"--trust-uid", "65534"};
    Process sink = start_sink(s, opts);
    Process flood(
        as_user(kNobody, kNobody,
                {public_copy(s, "nl_peer", true), "flood", std::to_string(s.port), "20000"}));
    ASSERT_TRUE(wait_ready(flood, 20)) << flood.err_so_far();

    std::string feed;
    testkit::RunOptions o;
    o.timeout_seconds = 20;
    const RunResult r = run_program({program_path("simfeed-run"), "-p", std::to_string(s.port),
                                     "-n", "250", "-g", "const:10us", "--reply-timeout", "3000"},
                                    o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Complete. sent 250 packets\n"), std::string::npos) << r.out;

    const double t0 = monotonic_seconds();
    sink.signal(c.signal);
    RunResult end;
    ASSERT_TRUE(sink.wait_for(5, &end)) << "the sink did not end";
    EXPECT_LT(monotonic_seconds() - t0, 1.0);
    EXPECT_EQ(end.status, 0);
    auto sum = summary(end.out);
    EXPECT_EQ(sum["descriptors"], "250");
    if (c.trusted) {
      EXPECT_GT(std::stoull(sum["replies lost"]), 0u) << end.out;
      EXPECT_EQ(sum["refused"], "0");
    } else {
      EXPECT_EQ(sum["refused"], "20000");
      EXPECT_EQ(sum["marks answered"], "2");  // the flow's two marks only
    }
  }
}

// SIGINT and SIGTERM end the sink within a second whatever it is doing,
// and the capture it wrote is whole.
TEST(SinkSignals, EndTheSinkWithinASecondInEveryState) {
  struct Case {
    const char *name;
    const char *peer;  // nl_peer command, or nullptr
    std::vector<std::string> sink_opts;
    int signal;
  } cases[] = {
      {"idle, SIGTERM", nullptr, {}, SIGTERM},
      {"idle, SIGINT", nullptr, {}, SIGINT},
      {"under a stream of datagrams, SIGTERM", "spray", {}, SIGTERM},
      {"under a stream of datagrams, SIGINT", "spray", {}, SIGINT},
      {"a reply held back for 30 s, SIGTERM", "flood", {"--delay", "30000000"}, SIGTERM},
  };
  int k = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(k++);
    const std::string pcap = s.path("sig.pcap");
    std::vector<std::string> opts = c.sink_opts;
    opts.insert(opts.end(), {"-w", pcap});
    Process sink = start_sink(s, opts);
    std::vector<Process> peers;
    if (c.peer != nullptr) {
      std::vector<std::string> argv = {test_program_path("nl_peer"), c.peer,
                                       std::to_string(s.port)};
      if (std::string(c.peer) == "flood") argv.push_back("1");
      peers.emplace_back(argv);
      ASSERT_TRUE(wait_ready(peers.back()));
      usleep(200 * 1000);  // the stream is under way
    }
    const double t0 = monotonic_seconds();
    sink.signal(c.signal);
    RunResult end;
    ASSERT_TRUE(sink.wait_for(5, &end)) << "the sink did not end";
    EXPECT_LT(monotonic_seconds() - t0, 1.0);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.out.find("\nsenders "), std::string::npos) << end.out;  // the summary came out
    read_capture(pcap);                                                   // readable to its end
  }
}

// The sender never waits for ever, and never for its final sleep when the
// simulator is gone: a sink killed mid-run, one that stops at its count, one
// that never answers and one stopped by SIGSTOP each end a run of 10^8
// descriptors (a final sleep of some 1000 s) within the reply timeout and a
// second, with one line on standard error, status 1, and no line saying the
// flow was sent. With no simulator at all nothing is sent.
TEST(AbsentPeer, SenderEndsWithinTheReplyTimeoutWhenTheSimulatorIsGoneStoppedOrSilent) {
  enum Peer { kKilled, kStopsAtCount, kSilent, kSigstopped, kNone };
  struct Case {
    const char *name;
    Peer peer;
    std::vector<std::string> lines;  // what simfeed-run's line may start with
  } cases[] = {
      // A socket table that other processes keep changing leaves the sink's
      // end unconfirmed; the reply timeout then tells, within the same bound.
      {"sink killed mid-run",
       kKilled,
       {"simfeed-run: the simulator's ",
        "simfeed-run: no reply from the simulator at netlink port id "}},
      {"sink stops after 150 descriptors",
       kStopsAtCount,
       {"simfeed-run: the simulator's ",
        "simfeed-run: no reply from the simulator at netlink port id "}},
      {"sink never answers",
       kSilent,
       {"simfeed-run: no reply from the simulator at netlink port id "}},
      {"sink stopped by SIGSTOP",
       kSigstopped,
       {"simfeed-run: no reply from the simulator at netlink port id ",
        "simfeed-run: the simulator at netlink port id "}},
      {"no simulator, no wait", kNone, {"simfeed-run: no simulator holds netlink port id "}},
  };
  constexpr double kReplyTimeout = 1.0;
  int k = 12;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(k++);
    std::vector<Process> sinks;
    if (c.peer == kKilled) sinks.push_back(start_sink(s, {"--delay", "200000"}));
    if (c.peer == kStopsAtCount) sinks.push_back(start_sink(s, {"-n", "150"}));
    if (c.peer == kSigstopped) sinks.push_back(start_sink(s, {}));
    if (c.peer == kSilent) {
      sinks.emplace_back(
          std::vector<std::string>{test_program_path("nl_peer"), "hold", std::to_string(s.port)});
      ASSERT_TRUE(wait_ready(sinks.back()));
    }
    std::vector<std::string> argv = {program_path("simfeed-run"),
                                     "-p",
                                     std::to_string(s.port),
                                     "-n",
                                     "100000000",
                                     "-g",
                                     "const:10us",
                                     "--reply-timeout",
                                     "1000"};
    if (c.peer == kNone) argv.insert(argv.end(), {"-W", "0"});
    const double started = monotonic_seconds();
    Process feed(argv);
    double event = started;
    if (c.peer == kKilled || c.peer == kSigstopped) {
      usleep(500 * 1000);
      sinks.back().signal(c.peer == kKilled ? SIGKILL : SIGSTOP);
      event = monotonic_seconds();
    }
    if (c.peer == kStopsAtCount) {
      RunResult sr;
      ASSERT_TRUE(sinks.back().wait_for(10, &sr));
      event = monotonic_seconds();
    }
    RunResult r;
    const bool ended_in_time = feed.wait_for(10, &r);
    if (c.peer == kSigstopped) sinks.back().signal(SIGCONT);
    ASSERT_TRUE(ended_in_time) << "the sender did not end; its output so far:\n"
                               << feed.out_so_far().substr(0, 2000)
                               << feed.err_so_far().substr(0, 2000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(started + r.seconds - event, kReplyTimeout + 1.0) << r.out << r.err;
    // Nothing says the flow went out: not the sender's count of it, and no
    // final sleep for it.
    EXPECT_EQ(r.out.find("Complete"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sent 100000000 packets"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("final sleep time "), std::string::npos) << r.out;
    if (c.peer == kSilent) {
      EXPECT_NE(r.out.find("ERROR RECEIVING\n"), std::string::npos)
          << r.out;  // the sender's own line first
    }
    if (c.peer == kNone) {
      EXPECT_EQ(r.out, "");  // refused before the sender ran
    } else {
      EXPECT_EQ(r.out.rfind("Will send 100000000 packets.\n", 0), 0u) << r.out;
    }
    EXPECT_EQ(count_of(r.err, "simfeed-run: "), 1u) << r.err;
    const size_t at = r.err.find("simfeed-run: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = r.err.substr(at);
    bool known = false;
    for (const std::string &start : c.lines) known = known || line.rfind(start, 0) == 0;
    EXPECT_TRUE(known) << r.err;
    EXPECT_EQ(count_of(line, "\n"), 1u) << r.err;
  }
}

// A descriptor whose packet IPv4 cannot carry is counted and left out of
// the capture, which tcpdump then reads without complaint.
TEST(BadRecords, DescriptorsTooLongForIpv4AreCountedNotWritten) {
  Scratch s(16);
  const std::string pcap = s.path("bad.pcap");
  Process sink = start_sink(s, {"-w", pcap, "-n", "5"});
  const RunResult inj = run_program({test_program_path("nl_peer"), "inject", std::to_string(s.port),
                                     "100", "65507", "65508", "4294967295", "200"});
  ASSERT_EQ(inj.out, "sent 6\n") << inj.err;
  const RunResult r = sink.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  auto sum = summary(r.out);
  EXPECT_EQ(sum["descriptors"], "5");
  EXPECT_EQ(sum["too long"], "2");
  const std::vector<Packet> pkts = read_capture(pcap);
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(pkts[0].len, 142u);
  EXPECT_EQ(pkts[1].len, 42u + 65507u);
  EXPECT_EQ(pkts[1].caplen, 65535u);
  EXPECT_EQ(pkts[2].len, 242u);
  EXPECT_EQ(pkts[2].ts_ns - pkts[1].ts_ns, 3000u);  // the two left out still took their time
  const RunResult td = run_program({"/usr/bin/tcpdump", "-nn", "-r", pcap});
  EXPECT_EQ(td.status, 0) << td.err;
  EXPECT_EQ(count_of(td.out, "UDP, length"), 3u) << td.out;
  EXPECT_EQ(td.err.find("invalid"), std::string::npos) << td.err;
}

// Datagrams of many messages, up to and beyond 64 KiB, are read whole.
TEST(LongDatagrams, AreReadWhole) {
  Scratch s(17);
  Process sink = start_sink(s, {"-n", "1400"});
  struct Case {
    const char *count;
    const char *bytes;
  } cases[] = {{"200", "sent 12024\n"}, {"1200", "sent 72024\n"}};
  for (const Case &c : cases) {
    const RunResult b =
        run_program({test_program_path("nl_peer"), "batch", std::to_string(s.port), c.count});
    ASSERT_EQ(b.out, c.bytes) << b.err;
  }
  const RunResult r = sink.wait();
  auto sum = summary(r.out);
  EXPECT_EQ(sum["descriptors"], "1400") << r.out;
  EXPECT_EQ(sum["malformed"], "0");
  EXPECT_EQ(sum["cut datagrams"], "0");
  EXPECT_EQ(sum["unplaced"], "0");
  EXPECT_EQ(sum["senders"], "2");
}

// Two flows at once into one sink: each keeps its own timeline.
TEST(TwoFlows, IntoOneSinkKeepTimelinesOfTheirOwn) {
  Scratch s(18);
  const std::string pcap = s.path("two.pcap");
  Process sink = start_sink(s, {"-w", pcap, "-n", "2000"});
  std::vector<Process> feeds;
  for (const char *port : {"4001", "4002"})
    feeds.emplace_back(std::vector<std::string>{program_path("simfeed-run"), "-p",
                                                std::to_string(s.port), "-n", "1000", "-g",
                                                "const:100us", "-S", port});
  for (Process &f : feeds) EXPECT_EQ(f.wait().status, 0) << f.wait().err;
  const RunResult r = sink.wait();
  ASSERT_EQ(r.status, 0);
  auto sum = summary(r.out);
  EXPECT_EQ(sum["descriptors"], "2000");
  EXPECT_EQ(sum["out of order"], "0");
  EXPECT_EQ(sum["unplaced"], "0");
  EXPECT_EQ(sum["senders"], "2");
  const auto senders = sender_lines(r.out);
  ASSERT_EQ(senders.size(), 2u) << r.out;
  for (const auto &[port, line] : senders) {
    SCOPED_TRACE("sender " + std::to_string(port));
    EXPECT_EQ(line.descriptors, 1000u);
    EXPECT_EQ(line.starts, 1u);
    EXPECT_EQ(line.out_of_order, 0u);
    EXPECT_EQ(line.last_tx - line.first_tx, 999u * 100000u);
  }
  // In the capture, each flow's packets are 100 us apart.
  std::map<uint16_t, std::vector<uint64_t>> times;
  for (const Packet &p : read_capture(pcap)) times[be16(p.bytes, 34)].push_back(p.ts_ns);
  ASSERT_EQ(times.size(), 2u);
  for (auto &[port, ts] : times) {
    SCOPED_TRACE("UDP source port " + std::to_string(port));
    ASSERT_EQ(ts.size(), 1000u);
    std::sort(ts.begin(), ts.end());
    for (size_t i = 1; i < ts.size(); ++i) ASSERT_EQ(ts[i] - ts[i - 1], 100000u);
  }
}

}  // namespace
