// simfeed_bench: descriptors per second that Simfeed::go() hands to a real
// NETLINK_USERSOCK socket, with simsink on the far side answering marks,
// against the floor of a bare loop that sends the same 60-byte message on
// the same kind of socket to the same sink. Prints both and the ratio.
//
//   simfeed_bench [DESCRIPTORS [ROUNDS]]     (default 500000 9)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_link.hpp"
#include "simfeed/simfeed.hpp"
#include "tests/support/testkit.hpp"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint32_t lens_left = 0;
uint64_t last_len_at = 0;

unsigned long long zero_gap() { return 0; }
// Notes when the last descriptor of the run is prepared, so that the
// final sleep of go() stays out of the figure.
unsigned int fixed_len() {
  if (--lens_left == 0) last_len_at = now_ns();
  return 18;  // a 60-byte frame's payload
}

// The bare loop: one send(2) of a 60-byte netlink message per descriptor.
double floor_rate(uint32_t peer, uint32_t n) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl self{}, to{};
  self.nl_family = to.nl_family = AF_NETLINK;
  to.nl_pid = peer;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
    perror("floor socket");
    exit(1);
  }
  alignas(8) uint8_t msg[60] = {};
  nlmsghdr h{};
  h.nlmsg_len = 60;
  h.nlmsg_type = MSG_PKT_DESCR;
  memcpy(msg, &h, sizeof h);
  const uint64_t t0 = now_ns();
  for (uint32_t i = 0; i < n; ++i) {
    if (send(fd, msg, sizeof msg, 0) != ssize_t(sizeof msg)) {
      perror("floor send");
      exit(1);
    }
  }
  const uint64_t t1 = now_ns();
  close(fd);
  return double(n) * 1e9 / double(t1 - t0);
}

double go_rate(Simfeed &feed, Args &args, uint32_t n) {
  args.num_pkts = n;
  lens_left = n;
  const uint64_t t0 = now_ns();
  feed.go();
  return double(n) * 1e9 / double(last_len_at - t0);
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t n = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 10)) : 500000;
  int rounds = argc > 2 ? atoi(argv[2]) : 9;
  if (n < 1000 || rounds < 1) {
    fprintf(stderr, "usage: simfeed_bench [DESCRIPTORS>=1000 [ROUNDS>=1]]\n");
    return 2;
  }

  const std::string sink_bin = testkit::programPath("simsink");
  const uint32_t port = 0x62000000u | uint32_t(getpid());
  testkit::Process sink({sink_bin, "-p", std::to_string(port)});
  // It says so once its socket is bound.
  if (!testkit::waitUntil(5, [&] { return sink.outSoFar().find("listening on port id") != std::string::npos; })) {
    fprintf(stderr, "simfeed_bench: %s did not start: %s", sink_bin.c_str(), sink.errSoFar().c_str());
    return 1;
  }

  Args args;
  args.src_ip = (10u << 24) | 1;
  args.dst_ip = (10u << 24) | 2;
  args.gap_fn = zero_gap;
  args.len_fn = fixed_len;
  args.nl_peer = port;
  link_use_args(args);
  Simfeed feed(args);
  if (feed.init() != 0) return 1;

  // The sender's progress lines go to /dev/null, keeping the figures readable.
  fflush(stdout);
  int saved = dup(1);
  int quiet = open("/dev/null", O_WRONLY);
  std::vector<double> floors, gos;
  auto run_go = [&] {
    dup2(quiet, 1);
    gos.push_back(go_rate(feed, args, n));
    fflush(stdout);
    dup2(saved, 1);
  };
  // The two sides take turns going first, so that a drift in machine load
  // does not favour either.
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 1) run_go();
    floors.push_back(floor_rate(port, n));
    if (r % 2 == 0) run_go();
  }
  sink.signal(SIGTERM);
  fputs(sink.wait().err.c_str(), stderr);

  // Each round pairs a floor with a go() run right after it, so that the
  // per-round ratio sees the same machine load on both sides.
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    ratios.push_back(gos[size_t(r)] / floors[size_t(r)]);
    printf("round %d: floor %.0f msg/s, go %.0f descriptors/s, ratio %.1f%%\n", r + 1,
           floors[size_t(r)], gos[size_t(r)], 100.0 * ratios.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf("descriptors per round       %u (x%d rounds, medians below)\n", n, rounds);
  printf("floor: bare 60-byte sends   %.0f msg/s\n", median(floors));
  printf("Simfeed::go()               %.0f descriptors/s\n", median(gos));
  printf("ratio go/floor              %.1f%% (median of the rounds; target >= 90%%)\n",
         100.0 * median(ratios));
  return 0;
}
