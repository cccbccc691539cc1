// Whether simfeed-run feeds the socket it checked, against another user (a
// child at uid 65534) who plays with the simulator's port id or with the
// kernel's socket table, over real NETLINK_USERSOCK sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/simfeed/fixture.hpp"
#include "tests/support/testkit.hpp"

namespace {

using testkit::as_user;
using testkit::Process;
using testkit::program_path;
using testkit::run_program;
using testkit::RunResult;
using namespace simfeed_test;

constexpr uid_t kNobody = 65534;

bool wait_ready(Process &p, double seconds = 5) {
  return testkit::wait_until(
      seconds, [&] { return p.out_so_far().find("ready\n") != std::string::npos; }, 0.01);
}

#define QM_NEEDS_ROOT()                                                           \
  do {                                                                            \
    const std::string why = testkit::needs_root("to run a process at uid 65534"); \
    if (!why.empty()) GTEST_SKIP() << why;                                        \
  } while (0)

// Another user binds the port id for 400 us and lets it go for 60 us, over
// and over, so that one look at the table sees it held and the next sees it
// free. Every run is refused before the sender starts, with one line, and
// not one datagram of root's reaches that user.
TEST(PortIdRace, AnIdThatAnotherUserKeepsBindingAndFreeingGetsNothing) {
  QM_NEEDS_ROOT();
  Scratch s(30);
  Process squatter(
      as_user(kNobody, kNobody,
              {public_copy(s, "nl_peer", true), "flicker", std::to_string(s.port), "400", "60"}));
  ASSERT_TRUE(wait_ready(squatter)) << squatter.err_so_far();
  const std::string port = std::to_string(s.port);
  const std::vector<std::vector<std::string>> waits = {{}, {"-W", "0"}};
  int refused = 0;
  for (int run = 0; run < 80 && !testing::Test::HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> argv = {
        program_path("simfeed-run"), "-p",  port, "-n", "200", "-g", "const:10us",
        "--reply-timeout",           "1000"};
    const std::vector<std::string> &w = waits[size_t(run) % waits.size()];
    argv.insert(argv.end(), w.begin(), w.end());
    testkit::RunOptions o;
    o.timeout_seconds = 20;
    const RunResult r = run_program(argv, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");  // the sender never started
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find("netlink port id " + port), std::string::npos) << r.err;
    refused += r.status == 1 && r.out.empty();
  }
  squatter.signal(SIGTERM);
  const RunResult end = squatter.wait();
  EXPECT_EQ(number_after(end.out, "received "), 0u) << end.out << end.err;
  EXPECT_EQ(refused, 80);
}

// A socket that passed the check is closed as soon as the start message
// reaches it, and a new one (of the same, trusted user) takes the port id at
// once. When the swap is done before the sender's look after that message,
// the run stops before its first descriptor: the new socket gets none. On a
// loaded machine the swapper may not be scheduled in time, and the look
// still sees the old socket: the run then talks to the new one, which is no
// simulator, and ends however that goes. Such an attempt is tried again
// with a fresh swapper, until one swap comes in time.
TEST(PortIdRace, ASocketReplacedOnceTheStartMessageIsOutGetsNoDescriptor) {
  Scratch s(32);
  const std::string port = std::to_string(s.port);
  const std::string changed = "simfeed-run: after the start message, netlink port id " + port +
                              " was no longer held by the socket that was checked (or no longer "
                              "by a trusted user); no descriptor sent; the run was cut short\n";
  int caught = 0, late = 0;
  for (int attempt = 0; attempt < 10 && caught == 0 && !testing::Test::HasFailure(); ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Process swapper({testkit::test_program_path("nl_peer"), "swap", port});
    ASSERT_TRUE(wait_ready(swapper)) << swapper.err_so_far();
    std::string out, err;
    const int status =
        run_feed(s, {"-n", "250", "-g", "const:10us", "--reply-timeout", "1000"}, &out, &err);
    swapper.signal(SIGTERM);
    const RunResult end = swapper.wait();
    if (err.find("was no longer held by the socket that was checked") == std::string::npos) {
      EXPECT_TRUE(status == 0 || status == 1) << status << out << err;
      ++late;  // the swap came after the look
      continue;
    }
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_EQ(out, "");  // it stops inside the start message's send, before the sender's first line
    EXPECT_EQ(err, changed);
    EXPECT_EQ(number_after(end.out, "received "), 0u) << end.out << end.err;
    ++caught;
  }
  EXPECT_EQ(caught, 1) << late << " attempts where the swap came after the look";
}

// Another user opens and closes 4,000 sockets without a pause, so that the
// table shifts under every read of it. Root's runs to root's sink, whose
// replies come late enough that each wait looks at the table, all complete.
TEST(TableChurn, AnotherUsersSocketsComingAndGoingDoNotFakeAGoneSimulator) {
  QM_NEEDS_ROOT();
  Scratch s(31);
  Process sink = start_sink(s, {"--delay", "150000"});
  Process churn(as_user(kNobody, kNobody, {public_copy(s, "nl_peer", true), "churn", "4000"}));
  ASSERT_TRUE(wait_ready(churn, 20)) << churn.err_so_far();
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string out, err;
    EXPECT_EQ(run_feed(s, {"-n", "500", "-g", "const:10us", "--reply-timeout", "3000"}, &out, &err),
              0)
        << out << err;
    EXPECT_NE(out.find("Complete. sent 500 packets\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR RECEIVING"), std::string::npos) << out;
    EXPECT_EQ(err, "");
  }
  churn.signal(SIGTERM);
  EXPECT_GT(number_after(churn.wait().out, "rounds "), 1u);  // it churned the whole time
  sink.signal(SIGTERM);
  const RunResult r = sink.wait();
  EXPECT_EQ(summary(r.out)["descriptors"], std::to_string(kRuns * 500)) << r.out;
}

}  // namespace
