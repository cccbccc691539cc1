// simfeed_bench: descriptors per second that Simfeed::go() hands to a real
// NETLINK_USERSOCK socket, against the floor of a bare C loop that sends
// the same 60-byte message on the same kind of socket. Both feed one
// minimal peer in a child process, which only drains its socket and
// answers marks, so that neither figure is bounded by a simulator's work.
// Rounds alternate which side goes first; each round's ratio pairs a
// floor with the go() run next to it, under the same machine load. When it
// may (as root), the benchmark and its peer run at one real-time priority:
// go() waits for a mark reply every 100 descriptors, so a peer that other
// load keeps off the processor would otherwise decide its figure.
//
//   simfeed_bench [ROUNDS [DESCRIPTORS...]]     (default 15 200000 1000000)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "sim_link.hpp"
#include "simfeed/simfeed.hpp"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

volatile sig_atomic_t peer_stop = 0;
void on_peer_stop(int) {
  peer_stop = 1;
}

// The minimal peer: drains its socket in batches and answers each mark
// with a reply of the same id, nothing else. (More than one thread on the
// socket only slows the sender down: they contend for its queue.)
constexpr int kPeerThreads = 1;
constexpr int kWarmupRounds = 3;
constexpr uint32_t kWarmupDescriptors = 1000000;

void drain(int fd) {
  // Only the header of each message is read (a mark is nothing more), and
  // a reply goes to the port id that the mark's header names.
  constexpr int kBatch = 256;
  static nlmsghdr room[kBatch];
  static mmsghdr msgs[kBatch];
  static iovec iov[kBatch];
  while (!peer_stop) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {&room[i], sizeof room[i]};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
      nlmsghdr h = room[i];
      if (msgs[i].msg_len < sizeof h || h.nlmsg_type != MSG_MARK) continue;
      sockaddr_nl to{};
      to.nl_family = AF_NETLINK;
      to.nl_pid = h.nlmsg_pid;
      h.nlmsg_len = sizeof h;
      h.nlmsg_type = MSG_MARK_REPLY;
      sendto(fd, &h, sizeof h, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
  }
}

[[noreturn]] void run_peer(int fd) {
  // The receive timeout lets each thread see the stop flag.
  const timeval tick = {0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  struct sigaction sa {};
  sa.sa_handler = on_peer_stop;
  sigaction(SIGTERM, &sa, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeerThreads; ++i) threads.emplace_back(drain, fd);
  for (std::thread &t : threads) t.join();
  _exit(0);
}

pid_t start_peer(uint32_t port) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  int rcvbuf = 8 << 20;  // as simsink's
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    perror("simfeed_bench: peer socket");
    exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) run_peer(fd);
  close(fd);  // bound already: the port id is held from here on
  return pid;
}

uint32_t lens_left = 0;
uint64_t last_len_at = 0;

unsigned long long zero_gap() {
  return 0;
}
// Notes when the last descriptor of the run is prepared, so that the
// final sleep of go() stays out of the figure.
unsigned int fixed_len() {
  if (--lens_left == 0) last_len_at = now_ns();
  return 18;  // a 60-byte frame's payload
}

// The floor: one send(2) of a 60-byte netlink message per descriptor.
double floor_rate(uint32_t peer, uint32_t n) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl self{}, to{};
  self.nl_family = to.nl_family = AF_NETLINK;
  to.nl_pid = peer;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
    perror("simfeed_bench: floor socket");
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
      perror("simfeed_bench: floor send");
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 15;
  std::vector<uint32_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(uint32_t(strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {200000, 1000000};
  if (rounds < 1 || std::any_of(sizes.begin(), sizes.end(), [](uint32_t n) { return n < 1000; })) {
    fprintf(stderr, "usage: simfeed_bench [ROUNDS>=1 [DESCRIPTORS>=1000...]]\n");
    return 2;
  }

  const sched_param rt = {1};
  const bool realtime = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;  // the peer inherits it
  const uint32_t port = 0x62000000u | uint32_t(getpid());
  const pid_t peer = start_peer(port);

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
  const int saved = dup(1);
  const int quiet = open("/dev/null", O_WRONLY);
  printf("peer: a minimal process that drains its socket and answers marks\n");
  printf("scheduling: %s\n", realtime ? "SCHED_FIFO priority 1, sender and peer"
                                      : "normal (not allowed a real-time priority)");
  // Warm-up rounds, not counted: go() runs in the first seconds of a
  // process come out far slower than the later ones.
  fflush(stdout);
  for (int r = 0; r < kWarmupRounds; ++r) {
    dup2(quiet, 1);
    go_rate(feed, args, kWarmupDescriptors);
    fflush(stdout);
    dup2(saved, 1);
    floor_rate(port, kWarmupDescriptors);
  }
  for (uint32_t n : sizes) {
    std::vector<double> floors, gos, ratios;
    auto run_go = [&] {
      fflush(stdout);
      dup2(quiet, 1);
      gos.push_back(go_rate(feed, args, n));
      fflush(stdout);
      dup2(saved, 1);
    };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 1) run_go();
      floors.push_back(floor_rate(port, n));
      if (r % 2 == 0) run_go();
      ratios.push_back(gos.back() / floors.back());
      printf("  %u descriptors, round %d: floor %.0f msg/s, go %.0f descriptors/s, ratio %.1f%%\n",
             n, r + 1, floors.back(), gos.back(), 100.0 * ratios.back());
    }
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    printf("%u descriptors x %d rounds (medians):\n", n, rounds);
    printf("  floor: bare C loop of 60-byte sends   %.0f msg/s\n", median(floors));
    printf("  Simfeed::go()                         %.0f descriptors/s\n", median(gos));
    printf(
        "  go/floor                              %.1f%% (rounds %.1f%% to %.1f%%; target >= "
        "90%%)\n",
        100.0 * median(ratios), 100.0 * *lo, 100.0 * *hi);
  }
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return 0;
}
