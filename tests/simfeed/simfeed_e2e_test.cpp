// simfeed-run feeding simsink over NETLINK_USERSOCK, two processes: every
// descriptor arrives once and in order, every mark is answered, and the
// capture holds the packets at the transmit times the gap model gave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/simfeed/fixture.hpp"
#include "tests/support/testkit.hpp"

namespace {

using testkit::Process;
using testkit::program_path;
using testkit::read_file;
using testkit::run_program;
using testkit::RunResult;
using namespace simfeed_test;

// Gap and length models are chosen so that each packet can be checked by arithmetic: a constant
// gap fixes every timestamp difference, and the length range 64 to 1472 tops out at 1472 + 28
// header bytes = 1500, the usual Ethernet MTU. The sink is started with the same count as the
// sender, so it ends by itself and its summary can be read without a signal.
TEST(SimfeedEndToEnd, FlowArrivesWholeInOrderAndPacedAndTcpdumpReadsIt) {
  Scratch s(1);
  const std::string pcap = s.path("flow.pcap");
  Process sink = start_sink(s, {"-w", pcap, "-n", "1000"});
  ASSERT_GT(sink.pid(), 0);
  std::string feed;
  ASSERT_EQ(
      run_feed(s,
               {"-n", "1000", "-g", "const:100us", "-L", "uniform:64:1472", "-a", "192.168.1.10",
                "-A", "192.168.1.20", "-S", "4000", "-D", "5000", "-m", "02:11:22:33:44:55"},
               &feed),
      0)
      << feed << read_file(s.path("feed.err"));
  ASSERT_EQ(sink.wait().status, 0) << sink.wait().err;
  EXPECT_NE(feed.find("Complete. sent 1000 packets\n"), std::string::npos) << feed;
  EXPECT_EQ(feed.find("ERROR"), std::string::npos) << feed;

  auto sum = summary(sink.wait().out);
  EXPECT_EQ(sum["descriptors"], "1000");
  // A mark falls between two bursts, not after the last: 1000 descriptors in ten bursts of 100
  // give 9 marks. The same rule gives the 2 marks expected of 250 descriptors in later tests (100,
  // 100, 50).
  EXPECT_EQ(sum["marks"], "9");  // between the ten bursts
  EXPECT_EQ(sum["marks answered"], "9");
  EXPECT_EQ(sum["start messages"], "1");
  EXPECT_EQ(sum["out of order"], "0");
  EXPECT_EQ(sum["unplaced"], "0");
  EXPECT_EQ(sum["malformed"], "0");
  EXPECT_EQ(sum["other messages"], "0");

  std::vector<Packet> pkts = read_capture(pcap);
  ASSERT_EQ(pkts.size(), 1000u);
  const uint64_t start = parse_time(sum["start instant"]);
  // The sender prints departure times relative to the start, while the capture holds absolute
  // times, so the sink's start instant has to be added before the two can be compared.
  const uint64_t first_dep = number_after(feed, "first departure_time ");
  EXPECT_EQ(first_dep, number_after(feed, "first pkt sim tx time "));
  EXPECT_EQ(pkts[0].ts_ns, start + first_dep);
  EXPECT_EQ(parse_time(sum["first tx time"]), pkts.front().ts_ns);
  EXPECT_EQ(parse_time(sum["last tx time"]), pkts.back().ts_ns);
  // Both start at the opposite extreme, so the first packet sets them both.
  uint32_t lo = UINT32_MAX, hi = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Packet &p = pkts[i];
    // The first packet has no predecessor; its time was checked against the start instant above.
    // From then on, const:100us means exactly 100,000 ns, with no tolerance, since these are model
    // times and not measured ones.
    if (i > 0) {
      ASSERT_EQ(p.ts_ns - pkts[i - 1].ts_ns, 100000u);
    }
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header. This must come before the
    // subtraction and the header reads below: the last field read ends at byte 39, and a shorter
    // frame would be read past its end.
    ASSERT_GE(p.caplen, 42u);
    const uint32_t payload = p.len - 42;
    lo = std::min(lo, payload);
    hi = std::max(hi, payload);
    ASSERT_EQ(p.caplen, p.len);
    const std::vector<uint8_t> &b = p.bytes;
    // Ethernet puts the destination first, so the -m address is expected at bytes 0 to 5 and an
    // all-zero source at 6 to 11.
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, zero[6] = {};
    ASSERT_EQ(memcmp(b.data(), mac, 6), 0);
    ASSERT_EQ(memcmp(b.data() + 6, zero, 6), 0);
    ASSERT_EQ(be16(b, 12), 0x0800);
    // The IPv4 total length counts its own 20 bytes and the 8 of UDP but not the Ethernet header:
    // a 64-byte payload gives 92 here and 72 in the UDP length at offset 38.
    ASSERT_EQ(be16(b, 16), 28 + payload);
    ASSERT_EQ(be16(b, 18), i + 1);  // IPv4 identification: one per descriptor, in order
    ASSERT_EQ(be32(b, 26), 0xC0A8010Au);
    ASSERT_EQ(be32(b, 30), 0xC0A80114u);
    ASSERT_EQ(be16(b, 34), 4000);
    ASSERT_EQ(be16(b, 36), 5000);
    ASSERT_EQ(be16(b, 38), 8 + payload);
  }
  EXPECT_GE(lo, 64u);
  EXPECT_LE(hi, 1472u);
  // Bounds alone would also pass if every packet had one length; this shows that the lengths vary.
  EXPECT_GT(hi, lo);

  // tcpdump reads the whole file, checksums included, without complaint.
  const RunResult td = run_program({"/usr/bin/tcpdump", "-nn", "-v", "-r", pcap});
  ASSERT_EQ(td.status, 0) << td.err;
  const std::string dump = td.out;
  EXPECT_EQ(count_of(dump, "UDP, length"), 1000u);
  EXPECT_EQ(count_of(dump, "bad cksum"), 0u);
  EXPECT_EQ(count_of(dump, "192.168.1.10.4000 > 192.168.1.20.5000"), 1000u);
  std::string err = td.err;
  // tcpdump names the file it reads on stderr, so one line with that beginning means it added no
  // warning.
  EXPECT_EQ(err.rfind("reading from file", 0), 0u) << err;
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
}

TEST(SimfeedEndToEnd, ExponentialGapsHaveTheirMeanAndRepeatWithTheSeed) {
  std::vector<uint64_t> gaps[2];
  for (int run = 0; run < 2; ++run) {
    Scratch s(2 + run);
    const std::string pcap = s.path("exp.pcap");
    Process sink = start_sink(s, {"-w", pcap, "-n", "2000"});
    std::string feed;
    ASSERT_EQ(run_feed(s, {"-n", "2000", "-g", "exp:20us", "--seed", "99"}, &feed), 0) << feed;
    ASSERT_EQ(sink.wait().status, 0);
    std::vector<Packet> pkts = read_capture(pcap);
    ASSERT_EQ(pkts.size(), 2000u);
    // Gaps are compared instead of timestamps, which leaves each run's start instant out of it.
    // 2000 packets give 1999 gaps.
    for (size_t i = 1; i < pkts.size(); ++i) gaps[run].push_back(pkts[i].ts_ns - pkts[i - 1].ts_ns);
  }
  double sum = 0;
  for (uint64_t g : gaps[0]) sum += double(g);
  // The mean of 1999 exponential gaps has a standard error of about 20000 / sqrt(1999) = 447 ns,
  // so 2000 ns allows some 4.5 of them. A new seed or a smaller count changes that margin.
  EXPECT_NEAR(sum / double(gaps[0].size()), 20000.0, 2000.0);
  EXPECT_EQ(gaps[0], gaps[1]);
}

struct ReplyCase {
  const char *name;
  std::vector<std::string> sink_opts;
  // How many "ERROR" lines the sender prints, which is the number of error entries in the -x list;
  // "other" and "done" entries add none.
  size_t error_lines;
};

TEST(SimfeedEndToEnd, SenderCopesWithDelayedAndCrowdedReplies) {
  // 250 descriptors: marks 1 and 2, one wait.
  const ReplyCase cases[] = {
      {"delayed 20 ms", {"--delay", "20000"}, 0},
      {"error first", {"-x", "error"}, 1},
      {"other id, error, error", {"-x", "other,error,error"}, 2},
      {"done first", {"-x", "done"}, 0},
  };
  // The four cases take scratch numbers 4 to 7. Number 9 belongs to the SIGTERM test below, so a
  // sixth case would share it.
  int k = 4;
  for (const ReplyCase &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(k++);
    std::vector<std::string> opts = c.sink_opts;
    opts.insert(opts.end(), {"-n", "250"});
    Process sink = start_sink(s, opts);
    std::string feed;
    ASSERT_EQ(run_feed(s, {"-n", "250", "-g", "const:10us"}, &feed), 0);
    ASSERT_EQ(sink.wait().status, 0);
    EXPECT_NE(feed.find("Complete. sent 250 packets\n"), std::string::npos) << feed;
    // The newline keeps "ERROR RECEIVING" out of this count; the next line checks for that one
    // separately.
    EXPECT_EQ(count_of(feed, "ERROR\n"), c.error_lines) << feed;
    EXPECT_EQ(feed.find("ERROR RECEIVING"), std::string::npos) << feed;
    auto sum = summary(sink.wait().out);
    EXPECT_EQ(sum["descriptors"], "250");
    EXPECT_EQ(sum["marks answered"], "2");
  }
}

TEST(SimfeedEndToEnd, SinkClosesItsCaptureOnSigterm) {
  Scratch s(9);
  const std::string pcap = s.path("term.pcap");
  // No -n here, so the signal is what ends this sink.
  Process sink = start_sink(s, {"-w", pcap});
  std::string feed;
  ASSERT_EQ(run_feed(s, {"-n", "150", "-g", "const:1us"}, &feed), 0);
  // The sender's sends are queued at the sink by the time it exits; the
  // sink still takes them after the signal, and closes the file whole.
  sink.signal(SIGTERM);
  ASSERT_EQ(sink.wait().status, 0);
  EXPECT_EQ(read_capture(pcap).size(), 150u);
  EXPECT_EQ(summary(sink.wait().out)["descriptors"], "150");
}

TEST(SimfeedEndToEnd, BadOptionsGiveOneLineAndWhereTheHelpIs) {
  // Some values sit just past a limit: 65536 is one above the highest port, and 65508 one above
  // the largest UDP payload over IPv4 (65535 - 20 - 8 = 65507).
  const std::vector<std::vector<std::string>> cases = {
      {"simfeed-run", "-x"},          {"simfeed-run", "-n"},
      {"simfeed-run", "-n", "many"},  {"simfeed-run", "-g", "gauss:1"},
      {"simfeed-run", "-a", "1.2.3"}, {"simfeed-run", "-m", "02:00"},
      {"simfeed-run", "-S", "65536"}, {"simfeed-run", "-l", "65508"},
      {"simfeed-run", "stray"},       {"simsink", "-x", "maybe"},
      {"simsink", "-n", "-1"},        {"simsink", "--bogus"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = c;
    argv[0] = program_path(c[0]);
    SCOPED_TRACE(c[0] + " " + c[1]);
    const RunResult p = run_program(argv);
    EXPECT_EQ(p.status, 2);
    const std::string err = p.err;
    // rfind with position 0 matches only at the start, so this is a prefix test. The prefix is the
    // bare program name, although argv[0] holds the full path.
    EXPECT_EQ(err.rfind(c[0] + ": ", 0), 0u) << err;
    // One line, then where the help is: the usage would bury the line.
    const size_t nl = err.find('\n');
    // The whole remainder is compared, so anything after the help line fails too. With no newline
    // at all, npos + 1 wraps to 0 and the full text is compared, which also fails.
    EXPECT_EQ(err.substr(nl + 1), "Try '" + c[0] + " --help' for more information.\n") << err;
    EXPECT_EQ(p.out, "");
  }
  for (const char *prog : {"simfeed-run", "simsink"}) {
    const RunResult p = run_program({program_path(prog), "--help"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out.rfind("Usage:", 0), 0u);
    EXPECT_EQ(p.err, "");
  }
}

}  // namespace

namespace {

TEST(SimfeedEndToEnd, LongExtraListsStillCarryTheReply) {
  // Eight error messages ahead of each reply: 250 descriptors, one wait.
  Scratch s(11);
  Process sink =
      start_sink(s, {"-x", "error,error,error,error,error,error,error,error", "-n", "250"});
  ASSERT_GT(sink.pid(), 0);
  std::string feed;
  ASSERT_EQ(run_feed(s, {"-n", "250", "-g", "const:10us"}, &feed), 0);
  ASSERT_EQ(sink.wait().status, 0);
  // Eight and not sixteen: both marks are answered, but the sender waits only once, so it prints
  // the errors ahead of one reply.
  EXPECT_EQ(count_of(feed, "ERROR\n"), 8u) << feed;
  EXPECT_NE(feed.find("Complete. sent 250 packets\n"), std::string::npos) << feed;
  auto sum = summary(sink.wait().out);
  EXPECT_EQ(sum["marks answered"], "2");
  // count() asks whether the summary has the line at all, without adding an empty entry as []
  // would.
  EXPECT_EQ(sum.count("replies failed"), 0u);

  // More than a reply can carry is refused on the command line.
  std::string many = "done";
  // With the leading "done" this makes 65 entries, one over the limit.
  for (int i = 0; i < 64; ++i) many += ",other";
  const RunResult p = run_program({program_path("simsink"), "-x", many});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err.rfind("simsink: too many extra messages (at most 64)\n", 0), 0u) << p.err;
}

}  // namespace

namespace {

// A sender started before its simulator waits for the simulator's socket
// instead of losing its messages to an unbound port id; with no simulator
// at all it says so and fails instead of waiting for a reply for ever.
TEST(SimfeedEndToEnd, SenderWaitsForTheSimulatorsSocket) {
  Scratch s(12);
  const std::string pcap = s.path("late.pcap");
  Process feed(
      {program_path("simfeed-run"), "-p", std::to_string(s.port), "-n", "250", "-g", "const:10us"});
  // Gives the sender time to start and find the port id unheld. If it is slower than this the test
  // still passes, but the wait is not exercised.
  usleep(300 * 1000);
  Process sink = start_sink(s, {"-w", pcap, "-n", "250"});
  RunResult f;
  // A bounded wait, so that a sender stuck for ever fails the test instead of hanging it.
  ASSERT_TRUE(feed.wait_for(20, &f)) << "the sender did not finish";
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("Complete. sent 250 packets\n"), std::string::npos) << f.out;
  ASSERT_EQ(sink.wait().status, 0);
  EXPECT_EQ(read_capture(pcap).size(), 250u);

  Scratch none(13);
  // Nothing is started on this second port id, and -W 100 shortens the wait to the 100 ms that the
  // message quotes.
  const RunResult alone = run_program(
      {program_path("simfeed-run"), "-p", std::to_string(none.port), "-W", "100", "-n", "10"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "simfeed-run: no simulator holds netlink port id " +
                           std::to_string(none.port) +
                           " (waited 100 ms); start one first "
                           "(simsink -p " +
                           std::to_string(none.port) + " &) or give its port id with -p ID\n");
  EXPECT_EQ(alone.out, "");
}

// A refused letter inside a group of options is named by itself.
TEST(SimfeedEndToEnd, RefusedOptionInsideAGroupIsNamedByItsLetter) {
  for (const char *prog : {"simfeed-run", "simsink"}) {
    // Letters are taken from left to right: in -hq the help ends the run before q is looked at,
    // while in -qh the q is refused first.
    const RunResult r = run_program({program_path(prog), "-hq"});
    EXPECT_EQ(r.status, 0) << prog << ": -h comes first and ends the run";
    const RunResult bad = run_program({program_path(prog), "-qh"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), std::string(prog) + ": invalid option -- 'q'")
        << prog;
  }
}

}  // namespace
