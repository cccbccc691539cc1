// simsink: a stand-in for the packet-level simulator. It takes the
// sender's start message, descriptors and marks on a netlink socket,
// answers every mark, rebuilds each descriptor's transmit time and writes
// the packets into a pcap file stamped with those times.
#include <errno.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "sink.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/usage_error.hpp"
#include "lib/cli/numbers.hpp"
#include "wireform/wireform.hpp"

namespace {

constexpr uint32_t kDefaultPort = 0x53494D00;  // "SIM\0", simfeed-run's default peer
constexpr int kBatch = 64;                     // datagrams per recvmmsg
constexpr size_t kDatagramRoom = 8192;
constexpr uint32_t kMaxFrame = 65535;
// Extra messages per reply: with them all a reply stays within the 4096
// payload bytes that the sender's control message receives.
constexpr size_t kMaxExtras = 64;

const char kUsage[] =
    "Usage: simsink [OPTION]...\n"
    "Stand in for a packet-level simulator: take the descriptors that simfeed-run\n"
    "sends over netlink, answer its marks, and write the packets they describe\n"
    "into a pcap file, stamped with their simulated transmit times.\n"
    "\n"
    "  -w, --write FILE       write the packets to FILE (pcap, ns time stamps)\n"
    "  -p, --port ID          netlink port id to listen on; 0 lets the kernel\n"
    "                         choose (default 1397312768, simfeed-run's peer)\n"
    "  -P, --protocol N       netlink protocol (default 2, NETLINK_USERSOCK)\n"
    "  -n, --count N          end after N descriptors\n"
    "  -i, --idle MS          end when nothing has arrived for MS milliseconds\n"
    "  -d, --delay US         answer each mark US microseconds after it came\n"
    "  -x, --extra LIST       put more messages ahead of each reply, in order;\n"
    "                         LIST is a comma-separated list of other (a reply\n"
    "                         for another id), error (type 2), done (type 3);\n"
    "                         at most 64\n"
    "  -s, --snaplen N        bytes of each packet kept in the file (default 65535)\n"
    "  -v, --verbose          print one line per descriptor\n"
    "  -h, --help             show this help and exit\n"
    "It also ends on SIGINT or SIGTERM, closing the file properly, and prints a\n"
    "summary: descriptors, marks answered, first and last transmit time.\n";

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

[[noreturn]] void bad_usage(const std::string &msg) { usage_error("simsink", msg, kUsage); }

uint64_t uint_option(const char *name, const char *text, uint64_t max) {
  return count_option(name, text, max, bad_usage);
}

std::vector<ReplyExtra> parse_extras(const std::string &list) {
  std::vector<ReplyExtra> out;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item == "other") out.push_back(ReplyExtra::kOtherId);
    else if (item == "error") out.push_back(ReplyExtra::kError);
    else if (item == "done") out.push_back(ReplyExtra::kDone);
    else bad_usage("bad extra message '" + item + "' (other, error or done)");
    if (out.size() > kMaxExtras)
      bad_usage("too many extra messages (at most " + std::to_string(kMaxExtras) + ")");
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

std::string format_time(uint64_t ns) {
  char buf[40];
  snprintf(buf, sizeof buf, "%llu.%09llu", (unsigned long long)(ns / 1000000000u),
           (unsigned long long)(ns % 1000000000u));
  return buf;
}

struct PendingReply {
  uint64_t due_ns;  // monotonic
  uint32_t id;
  uint32_t sender;
};

struct Sink {
  int fd = -1;
  uint32_t self = 0;
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  uint32_t snaplen = kMaxFrame;
  bool verbose = false;
  uint64_t delay_ns = 0;
  std::vector<ReplyExtra> extras;
  std::vector<uint8_t> reply_room;  // one reply datagram, extras included
  std::deque<PendingReply> pending;
  uint64_t answered = 0;
  uint64_t reply_failures = 0;
  SinkState state;
  uint64_t count = 0;  // descriptors to take; 0: no limit
  bool count_reached() const { return count != 0 && state.stats.descriptors >= count; }
  uint8_t frame[kMaxFrame] = {};  // headers from build_packet, zero payload
};

void write_packet(void *ctx, const pkt_descr &d, uint64_t tx_ns) {
  Sink &s = *static_cast<Sink *>(ctx);
  if (s.verbose)
    printf("descr %llu tx %s len %u first %u\n", (unsigned long long)s.state.stats.descriptors,
           format_time(tx_ns).c_str(), d.payload_len, d.first_pkt);
  if (s.dumper == nullptr) return;
  if (build_packet(&d, s.frame, sizeof s.frame) != int(kWireformHeaderBytes)) return;
  const uint64_t wire = uint64_t{kWireformHeaderBytes} + d.payload_len;
  pcap_pkthdr h;
  h.ts.tv_sec = time_t(tx_ns / 1000000000u);
  h.ts.tv_usec = suseconds_t(tx_ns % 1000000000u);  // nanoseconds in a nano file
  h.len = wire > UINT32_MAX ? UINT32_MAX : uint32_t(wire);
  h.caplen = wire > s.snaplen ? s.snaplen : uint32_t(wire);
  pcap_dump(reinterpret_cast<u_char *>(s.dumper), &h, s.frame);
  // The payload area stays zero: build_packet writes only the headers.
}

void send_reply(Sink &s, const PendingReply &r) {
  uint8_t *buf = s.reply_room.data();
  size_t len = build_mark_reply(buf, s.reply_room.size(), r.id, s.extras, s.self);
  if (len == 0) {  // never with the room made for the extras; no empty datagram
    ++s.reply_failures;
    return;
  }
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = r.sender;
  ssize_t n;
  do {
    n = sendto(s.fd, buf, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(len)) ++s.answered;
  else ++s.reply_failures;
}

void queue_reply(void *ctx, uint32_t id, uint32_t sender) {
  Sink &s = *static_cast<Sink *>(ctx);
  PendingReply r{monotonic_ns() + s.delay_ns, id, sender};
  if (s.delay_ns == 0 && s.pending.empty()) send_reply(s, r);
  else s.pending.push_back(r);
}

void send_due_replies(Sink &s, bool all) {
  const uint64_t now = monotonic_ns();
  while (!s.pending.empty() && (all || s.pending.front().due_ns <= now)) {
    send_reply(s, s.pending.front());
    s.pending.pop_front();
  }
}

// Room for one recvmmsg call.
struct Batch {
  std::vector<uint8_t> room = std::vector<uint8_t>(size_t{kBatch} * kDatagramRoom);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_nl from[kBatch];
};

// Takes the datagrams that are queued, up to one batch, without waiting.
// Returns how many, or -1 after a failure that ends the run.
int take_batch(Sink &s, Batch &b) {
  for (int i = 0; i < kBatch; ++i) {
    b.iov[i] = {b.room.data() + size_t(i) * kDatagramRoom, kDatagramRoom};
    b.msgs[i].msg_hdr = {};
    b.msgs[i].msg_hdr.msg_name = &b.from[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = recvmmsg(s.fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    fprintf(stderr, "recvmmsg: receiving netlink datagrams: %s\n", strerror(errno));
    return errno == ENOBUFS ? 0 : -1;  // an overrun loses datagrams, no more
  }
  SinkHooks hooks{&s, write_packet, queue_reply};
  for (int i = 0; i < n && !s.count_reached(); ++i)
    sink_take(s.state, static_cast<const uint8_t *>(b.iov[i].iov_base), b.msgs[i].msg_len,
              b.from[i].nl_pid, hooks);
  return n;
}

int open_socket(Sink &s, int protocol, uint32_t port) {
  s.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (s.fd < 0) {
    fprintf(stderr, "socket: creating netlink socket: %s\n", strerror(errno));
    return -1;
  }
  // Room for a few bursts ahead of us; the sender blocks when it is full.
  int rcvbuf = 8 << 20;
  if (setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    fprintf(stderr, "bind: binding netlink port id %u: %s\n", port, strerror(errno));
    return -1;
  }
  socklen_t alen = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &alen);
  s.self = a.nl_pid;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Sink s;
  const char *out_file = nullptr;
  int protocol = NETLINK_USERSOCK;
  uint32_t port = kDefaultPort;
  uint64_t idle_ms = 0;
  static const option longopts[] = {
      {"write", required_argument, nullptr, 'w'}, {"port", required_argument, nullptr, 'p'},
      {"protocol", required_argument, nullptr, 'P'}, {"count", required_argument, nullptr, 'n'},
      {"idle", required_argument, nullptr, 'i'},  {"delay", required_argument, nullptr, 'd'},
      {"extra", required_argument, nullptr, 'x'}, {"snaplen", required_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},     {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  for (int at = optind; (c = getopt_long(argc, argv, ":w:p:P:n:i:d:x:s:vh", longopts, nullptr)) != -1;
       at = optind) {
    switch (c) {
      case 'w': out_file = optarg; break;
      case 'p': port = uint32_t(uint_option("port id", optarg, UINT32_MAX)); break;
      case 'P': protocol = int(uint_option("protocol", optarg, 31)); break;
      case 'n': s.count = uint_option("count", optarg, UINT64_MAX); break;
      case 'i': idle_ms = uint_option("idle time", optarg, 86400000); break;
      case 'd': s.delay_ns = uint_option("delay", optarg, 3600000000ull) * 1000; break;
      case 'x': s.extras = parse_extras(optarg); break;
      case 's': s.snaplen = uint32_t(uint_option("snaplen", optarg, kMaxFrame)); break;
      case 'v': s.verbose = true; break;
      case 'h': fputs(kUsage, stdout); return 0;
      case ':': bad_usage("option '" + refused_option(argv[at]) + "' needs a value");
      default: bad_usage("unknown option '" + refused_option(argv[at]) + "'");
    }
  }
  if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (s.snaplen < kWireformHeaderBytes) bad_usage("snaplen below the 42 header bytes");
  s.reply_room.assign(mark_reply_bytes(s.extras), 0);

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;  // no SA_RESTART: poll returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (open_socket(s, protocol, port) != 0) return 1;
  if (out_file != nullptr) {
    s.dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, int(s.snaplen), PCAP_TSTAMP_PRECISION_NANO);
    s.dumper = s.dead ? pcap_dump_open(s.dead, out_file) : nullptr;
    if (s.dumper == nullptr) {
      fprintf(stderr, "simsink: cannot write %s: %s\n", out_file, s.dead ? pcap_geterr(s.dead) : "no pcap handle");
      return 1;
    }
  }
  printf("listening on port id %u\n", s.self);
  fflush(stdout);

  Batch batch;
  uint64_t last_arrival = monotonic_ns();
  int status = 0;

  while (!stop_requested && !s.count_reached()) {
    send_due_replies(s, false);
    int timeout = -1;
    const uint64_t now = monotonic_ns();
    if (!s.pending.empty()) {
      uint64_t due = s.pending.front().due_ns;
      timeout = due <= now ? 0 : int((due - now + 999999) / 1000000);
    }
    if (idle_ms > 0) {
      uint64_t end = last_arrival + idle_ms * 1000000;
      if (end <= now) break;
      int idle_left = int((end - now + 999999) / 1000000);
      if (timeout < 0 || idle_left < timeout) timeout = idle_left;
    }
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "poll: waiting for netlink datagrams: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (r == 0) continue;
    int n = take_batch(s, batch);
    if (n < 0) {
      status = 1;
      break;
    }
    if (n > 0) last_arrival = monotonic_ns();
  }
  // Stopped by a signal: what the sender has sent already sits in our
  // queue, so it still goes into the file.
  if (stop_requested && status == 0)
    while (!s.count_reached() && take_batch(s, batch) > 0) {
    }
  send_due_replies(s, true);

  if (s.dumper != nullptr) {
    pcap_dump_close(s.dumper);
    pcap_close(s.dead);
  }
  close(s.fd);
  const SinkStats &st = s.state.stats;
  printf("descriptors %llu\n", (unsigned long long)st.descriptors);
  printf("marks answered %llu\n", (unsigned long long)s.answered);
  printf("first tx time %s\n", st.have_tx ? format_time(st.first_tx_ns).c_str() : "none");
  printf("last tx time %s\n", st.have_tx ? format_time(st.last_tx_ns).c_str() : "none");
  printf("start messages %llu\n", (unsigned long long)st.starts);
  printf("start instant %s\n", st.starts > 0 ? format_time(s.state.start_ns).c_str() : "none");
  printf("marks %llu\n", (unsigned long long)st.marks);
  printf("out of order %llu\n", (unsigned long long)st.out_of_order);
  printf("unplaced %llu\n", (unsigned long long)st.unplaced);
  printf("malformed %llu\n", (unsigned long long)st.malformed);
  printf("other messages %llu\n", (unsigned long long)st.other);
  if (s.reply_failures > 0) printf("replies failed %llu\n", (unsigned long long)s.reply_failures);
  return status;
}
