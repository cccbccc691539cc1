// nl_peer: the other processes of the simulated-flow tests, on a real
// NETLINK_USERSOCK socket. The tests run it as root or as uid 65534.
//
//   nl_peer inject PORT LEN...   a start message, then one descriptor per LEN
//                                (its payload length), each a datagram of its own
//   nl_peer batch PORT N         one datagram: a start message and N descriptors
//   nl_peer hold PORT [answer]   bind PORT, count what comes, answer marks only
//                                with "answer"; prints "received N" on SIGTERM
//   nl_peer flood PORT N         send N marks from a socket that is never read
//   nl_peer spray PORT           send descriptors without a pause until killed
//   nl_peer flicker PORT ON OFF  hold PORT for ON us, let it go for OFF us, and
//                                again until SIGTERM; prints "received N", the
//                                datagrams that reached it meanwhile
//   nl_peer swap PORT            bind PORT; on the first start message close that
//                                socket and bind a new one to PORT at once, which
//                                answers marks; prints "received N", what reached
//                                the new socket, on SIGTERM
//   nl_peer churn N              open N sockets (kernel-chosen port ids), close
//                                them all, and again until SIGTERM
//
// Each prints "ready" once its socket is set up and its first part is done.
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "simfeed/simfeed.hpp"

namespace {

volatile sig_atomic_t stop = 0;
void on_term(int) {
  stop = 1;
}

int open_bound(uint32_t port) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    fprintf(stderr, "nl_peer: socket or bind: %s\n", strerror(errno));
    exit(1);
  }
  return fd;
}

bool send_to(int fd, uint32_t port, const void *buf, size_t len) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(len);
}

void put_message(std::vector<uint8_t> &out, uint16_t type, uint32_t seq, const void *payload,
                 uint32_t plen) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_HDRLEN + plen;
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  const size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  memcpy(out.data() + at, &h, sizeof h);
  if (plen > 0) memcpy(out.data() + at + NLMSG_HDRLEN, payload, plen);
}

void put_start(std::vector<uint8_t> &out, uint32_t seq) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t w[2] = {uint32_t(tv.tv_sec), uint32_t(tv.tv_usec) * 1000};
  put_message(out, MSG_SIM_START, seq, w, sizeof w);
}

void put_descr(std::vector<uint8_t> &out, uint32_t seq, bool first, uint32_t payload_len) {
  pkt_descr d{};
  d.src_ip = 0x0A000063;  // 10.0.0.99
  d.dst_ip = 0x0A000002;
  d.src_port = 6666;
  d.dst_port = 7777;
  d.departure_time = first ? 1000000000 : 1000;
  d.first_pkt = first;
  d.payload_len = payload_len;
  put_message(out, MSG_PKT_DESCR, seq, &d, sizeof d);
}

void ready() {
  printf("ready\n");
  fflush(stdout);
}

int inject(uint32_t port, int argc, char **argv) {
  int fd = open_bound(0);
  std::vector<uint8_t> m;
  put_start(m, 1);
  int sent = send_to(fd, port, m.data(), m.size());
  for (int i = 0; i < argc; ++i) {
    m.clear();
    put_descr(m, uint32_t(i + 2), i == 0, uint32_t(strtoul(argv[i], nullptr, 0)));
    sent += send_to(fd, port, m.data(), m.size());
  }
  printf("sent %d\n", sent);
  return 0;
}

int batch(uint32_t port, uint32_t n) {
  int fd = open_bound(0);
  std::vector<uint8_t> m;
  put_start(m, 1);
  for (uint32_t i = 0; i < n; ++i) put_descr(m, i + 2, i == 0, 100);
  int room = int(m.size()) * 2 + 4096;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (!send_to(fd, port, m.data(), m.size())) {
    fprintf(stderr, "nl_peer: send of %zu bytes: %s\n", m.size(), strerror(errno));
    return 1;
  }
  printf("sent %zu\n", m.size());
  return 0;
}

int hold(uint32_t port, bool answer, int fd = -1) {
  if (fd < 0) {
    fd = open_bound(port);
    ready();
  }
  uint64_t received = 0;
  std::vector<uint8_t> buf(1 << 16);
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_nl from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) continue;
    ++received;
    if (!answer) continue;
    for (size_t at = 0; at + NLMSG_HDRLEN <= size_t(n);) {
      nlmsghdr h;
      memcpy(&h, buf.data() + at, sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN) break;
      if (h.nlmsg_type == MSG_MARK) {
        std::vector<uint8_t> r;
        put_message(r, MSG_MARK_REPLY, h.nlmsg_seq, nullptr, 0);
        send_to(fd, from.nl_pid, r.data(), r.size());
      }
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  printf("received %llu\n", (unsigned long long)received);
  return 0;
}

int flood(uint32_t port, uint32_t n) {
  int fd = open_bound(0);
  const int least = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
  std::vector<uint8_t> m;
  put_message(m, MSG_MARK, 0, nullptr, 0);
  uint32_t sent = 0;
  for (uint32_t i = 0; i < n; ++i) {
    nlmsghdr h;
    memcpy(&h, m.data(), sizeof h);
    h.nlmsg_seq = i + 1;
    memcpy(m.data(), &h, sizeof h);
    sent += send_to(fd, port, m.data(), m.size());
  }
  printf("flooded %u\n", sent);
  ready();
  while (!stop) pause();  // the socket stays open and full
  return 0;
}

int spray(uint32_t port) {
  int fd = open_bound(0);
  std::vector<uint8_t> m;
  put_descr(m, 1, false, 10);
  ready();
  while (!stop) send_to(fd, port, m.data(), m.size());
  return 0;
}

// Datagrams waiting on `fd`, read and counted without waiting.
uint64_t drain(int fd) {
  uint64_t n = 0;
  char buf[256];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++n;
  return n;
}

int flicker(uint32_t port, long on_us, long off_us) {
  uint64_t received = 0;
  bool said_ready = false;
  const timespec off = {off_us / 1000000, off_us % 1000000 * 1000};
  while (!stop) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      if (!said_ready) ready();
      said_ready = true;
      timespec t0, now;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long left_ns =
            on_us * 1000 - ((now.tv_sec - t0.tv_sec) * 1000000000L + (now.tv_nsec - t0.tv_nsec));
        if (left_ns <= 0 || stop) break;
        const timespec left = {left_ns / 1000000000L, left_ns % 1000000000L};
        pollfd p{fd, POLLIN, 0};
        if (ppoll(&p, 1, &left, nullptr) > 0) received += drain(fd);
      }
      received += drain(fd);  // nothing that reached it goes uncounted
    }
    if (fd >= 0) close(fd);
    nanosleep(&off, nullptr);
  }
  printf("received %llu\n", (unsigned long long)received);
  return 0;
}

int swap(uint32_t port) {
  int fd = open_bound(port);
  ready();
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (stop) return 0;
    nlmsghdr h;
    if (n >= ssize_t(sizeof h)) {
      memcpy(&h, buf, sizeof h);
      if (h.nlmsg_type == MSG_SIM_START) break;
    }
  }
  close(fd);
  return hold(port, true, open_bound(port));
}

int churn(int n) {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < rlim_t(n) + 64) {
    r.rlim_cur = r.rlim_max < rlim_t(n) + 64 ? r.rlim_max : rlim_t(n) + 64;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  std::vector<int> fds;
  fds.reserve(size_t(n));
  uint64_t rounds = 0;
  while (!stop) {
    for (int i = 0; i < n; ++i) {
      const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
      sockaddr_nl a{};
      a.nl_family = AF_NETLINK;  // port id 0: the kernel picks one, and the socket enters the table
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "nl_peer: socket %d of %d: %s\n", i, n, strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
    if (rounds++ == 0) ready();
    for (int fd : fds) close(fd);
    fds.clear();
  }
  printf("rounds %llu\n", (unsigned long long)rounds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  struct sigaction sa {};
  sa.sa_handler = on_term;  // no SA_RESTART: a blocked call returns
  sigaction(SIGTERM, &sa, nullptr);
  if (argc < 3) {
    fprintf(stderr,
            "usage: nl_peer inject|batch|hold|flood|spray|flicker|swap PORT ... | churn N\n");
    return 2;
  }
  const std::string what = argv[1];
  const uint32_t port = uint32_t(strtoul(argv[2], nullptr, 10));
  if (what == "inject") return inject(port, argc - 3, argv + 3);
  if (what == "batch" && argc == 4) return batch(port, uint32_t(atoi(argv[3])));
  if (what == "hold") return hold(port, argc == 4 && std::string(argv[3]) == "answer");
  if (what == "flood" && argc == 4) return flood(port, uint32_t(atoi(argv[3])));
  if (what == "spray") return spray(port);
  if (what == "flicker" && argc == 5) return flicker(port, atol(argv[3]), atol(argv[4]));
  if (what == "swap") return swap(port);
  if (what == "churn") return churn(int(port));  // the count stands where the port would
  fprintf(stderr, "nl_peer: bad command line\n");
  return 2;
}
