// simsink: a stand-in for the packet-level simulator. It takes the
// sender's start message, descriptors and marks on a netlink socket,
// answers every mark, rebuilds each descriptor's transmit time and writes
// the packets into a pcap file stamped with those times.
//
// NETLINK_USERSOCK is open to every local user, so it takes datagrams only
// from its own user and the users it is told to trust, by the credentials
// the kernel puts on each datagram; every sender's port id has a timeline
// of its own; and nothing a peer does can block it: replies never wait,
// and SIGINT or SIGTERM end it within a second.
#include <errno.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/cli/numbers.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/usage_error.hpp"
#include "lib/cli/version.hpp"
#include "lib/netlink/nl_walk.hpp"
#include "lib/outfile/out_file.hpp"
#include "sink.hpp"
#include "wireform/wireform.hpp"

namespace {

constexpr uint32_t kDefaultPort = 0x53494D00;  // "SIM\0", simfeed-run's default peer
constexpr int kBatch = 64;                     // datagrams per recvmmsg
// Room for one datagram: twice the 64 KiB that a message length can name,
// so a datagram of many messages is read whole; a longer one is counted.
constexpr size_t kDatagramRoom = 128 * 1024;
constexpr uint32_t kMaxFrame = 65535;
// Extra messages per reply: with them all a reply stays within the 4096
// payload bytes that the sender's control message receives.
constexpr size_t kMaxExtras = 64;
constexpr size_t kMaxSenders = 1024;               // timelines kept; later senders are refused
constexpr size_t kMaxPending = 100000;             // delayed replies held; more are lost
constexpr uint64_t kDrainAfterStopNs = 300000000;  // what is queued at a signal, read for this long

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
    "  -I, --idle MS          end when nothing has arrived for MS milliseconds\n"
    "      --delay US         answer each mark US microseconds after it came\n"
    "  -x, --extra LIST       put more messages ahead of each reply, in order;\n"
    "                         LIST is a comma-separated list of other (a reply\n"
    "                         for another id), error (type 2), done (type 3);\n"
    "                         at most 64\n"
    "      --snaplen N        bytes of each packet kept in the file (default 65535)\n"
    "      --trust-uid UID    also take datagrams of user UID (repeatable; your\n"
    "                         own user's are always taken)\n"
    "  -v, --verbose          print one line per descriptor\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "It also ends on SIGINT or SIGTERM, closing the file properly, and prints a\n"
    "summary: descriptors, marks answered, first and last transmit time, and a\n"
    "line per sender. Datagrams of other users are refused and counted.\n";

enum LongOnly { kDelay = 256, kSnaplen, kTrustUid, kVersion };

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) {
  stop_requested = 1;
}

[[noreturn]] void bad_usage(const std::string &msg) {
  usage_error("simsink", msg, kUsage);
}

uint64_t uint_option(const char *name, const char *text, uint64_t max) {
  return count_option(name, text, max, bad_usage);
}

std::vector<ReplyExtra> parse_extras(const std::string &list) {
  std::vector<ReplyExtra> out;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item == "other")
      out.push_back(ReplyExtra::kOtherId);
    else if (item == "error")
      out.push_back(ReplyExtra::kError);
    else if (item == "done")
      out.push_back(ReplyExtra::kDone);
    else
      bad_usage("bad extra message '" + item + "' (other, error or done)");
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

// One sender's timeline, by the port id its datagrams come from.
struct Flow {
  uint32_t port = 0;
  SinkState state;
};

struct Sink {
  int fd = -1;
  uint32_t self = 0;
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  OutFile file;  // the capture: a new file, renamed over -w's name at the end
  uint32_t snaplen = kMaxFrame;
  bool verbose = false;
  uint64_t delay_ns = 0;
  std::vector<uint32_t> trusted;  // besides our own real user
  std::vector<ReplyExtra> extras;
  std::vector<uint8_t> reply_room;  // one reply datagram, extras included
  std::deque<PendingReply> pending;
  uint64_t answered = 0;
  uint64_t reply_failures = 0;  // the sender's port refused, or another failure
  uint64_t replies_lost = 0;    // the sender's queue was full, or too many were waiting
  uint64_t refused = 0;         // datagrams of users not trusted, or of senders past the limit
  uint64_t cut = 0;             // datagrams longer than the room for one
  uint64_t descriptors = 0;     // over all flows
  std::vector<Flow> flows;      // in the order the senders first came
  std::unordered_map<uint32_t, size_t> flow_of;  // port id -> index in flows
  const SinkState *taking = nullptr;             // the flow whose datagram is being walked
  uint64_t taking_before = 0;                    // its descriptors before that datagram
  uint64_t count = 0;                            // descriptors to take; 0: no limit
  bool count_reached() const { return count != 0 && descriptors >= count; }
  uint8_t frame[kMaxFrame] = {};  // headers from build_packet, zero payload
};

bool trusted_uid(const Sink &s, uint32_t uid) {
  if (uid == uint32_t(getuid())) return true;
  for (uint32_t t : s.trusted)
    if (t == uid) return true;
  return false;
}

void write_packet(void *ctx, const pkt_descr &d, uint64_t tx_ns) {
  Sink &s = *static_cast<Sink *>(ctx);
  if (s.verbose)
    printf("descr %llu tx %s len %u first %u\n",
           (unsigned long long)(s.descriptors + s.taking->stats.descriptors - s.taking_before),
           format_time(tx_ns).c_str(), d.payload_len, d.first_pkt);
  if (s.dumper == nullptr) return;
  if (build_packet(&d, s.frame, sizeof s.frame) != int(kWireformHeaderBytes)) return;
  // At most 42 + 65507 bytes: sink_take hands on no longer packet.
  const uint32_t wire = kWireformHeaderBytes + d.payload_len;
  pcap_pkthdr h;
  h.ts.tv_sec = time_t(tx_ns / 1000000000u);
  h.ts.tv_usec = suseconds_t(tx_ns % 1000000000u);  // nanoseconds in a nano file
  h.len = wire;
  h.caplen = wire > s.snaplen ? s.snaplen : wire;
  pcap_dump(reinterpret_cast<u_char *>(s.dumper), &h, s.frame);
  // The payload area stays zero: build_packet writes only the headers.
}

// Sends one reply without waiting: a sender whose queue is full loses it.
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
    n = sendto(s.fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(len))
    ++s.answered;
  else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    ++s.replies_lost;
  else
    ++s.reply_failures;
}

void queue_reply(void *ctx, uint32_t id, uint32_t sender) {
  Sink &s = *static_cast<Sink *>(ctx);
  PendingReply r{monotonic_ns() + s.delay_ns, id, sender};
  if (s.delay_ns == 0 && s.pending.empty())
    send_reply(s, r);
  else if (s.pending.size() < kMaxPending)
    s.pending.push_back(r);
  else
    ++s.replies_lost;
}

void send_due_replies(Sink &s, bool all) {
  const uint64_t now = monotonic_ns();
  while (!s.pending.empty() && (all || s.pending.front().due_ns <= now)) {
    send_reply(s, s.pending.front());
    s.pending.pop_front();
  }
}

// The flow of datagrams from `port`, or nullptr when no more senders are
// followed.
Flow *flow_for(Sink &s, uint32_t port) {
  auto it = s.flow_of.find(port);
  if (it != s.flow_of.end()) return &s.flows[it->second];
  if (s.flows.size() == kMaxSenders) return nullptr;
  s.flow_of.emplace(port, s.flows.size());
  s.flows.push_back(Flow{port, SinkState{}});
  return &s.flows.back();
}

// Room for one recvmmsg call: the datagram rooms are reserved address
// space, touched only as far as datagrams fill them.
struct Batch {
  uint8_t *room = nullptr;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_nl from[kBatch];
  alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(ucred))];
  Batch() {
    void *p = mmap(nullptr, size_t{kBatch} * kDatagramRoom, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    room = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  ~Batch() {
    if (room != nullptr) munmap(room, size_t{kBatch} * kDatagramRoom);
  }
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
};

// Takes the datagrams that are queued, up to one batch, without waiting.
// Returns how many came from trusted senders (*taken: how many in all), or
// -1 after a failure that ends the run.
int take_batch(Sink &s, Batch &b, int *taken) {
  *taken = 0;
  for (int i = 0; i < kBatch; ++i) {
    b.iov[i] = {b.room + size_t(i) * kDatagramRoom, kDatagramRoom};
    b.msgs[i].msg_hdr = {};
    b.msgs[i].msg_hdr.msg_name = &b.from[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
    b.msgs[i].msg_hdr.msg_control = b.control[i];
    b.msgs[i].msg_hdr.msg_controllen = sizeof b.control[i];
  }
  int n = recvmmsg(s.fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    fprintf(stderr, "recvmmsg: receiving netlink datagrams: %s\n", strerror(errno));
    return errno == ENOBUFS ? 0 : -1;  // an overrun loses datagrams, no more
  }
  *taken = n;
  SinkHooks hooks{&s, write_packet, queue_reply};
  int trusted = 0;
  for (int i = 0; i < n && !s.count_reached(); ++i) {
    msghdr &mh = b.msgs[i].msg_hdr;
    uint32_t uid;
    Flow *flow = nullptr;
    if (!nl_msg_sender_uid(&mh, &uid) || !trusted_uid(s, uid) ||
        (flow = flow_for(s, b.from[i].nl_pid)) == nullptr) {
      ++s.refused;
      continue;
    }
    ++trusted;
    if (mh.msg_flags & MSG_TRUNC) {
      ++s.cut;
      continue;
    }
    const uint64_t before = flow->state.stats.descriptors;
    s.taking = &flow->state;
    s.taking_before = before;
    sink_take(flow->state, static_cast<const uint8_t *>(b.iov[i].iov_base), b.msgs[i].msg_len,
              b.from[i].nl_pid, hooks);
    s.descriptors += flow->state.stats.descriptors - before;
  }
  return trusted;
}

// Whether SIGINT or SIGTERM waits, blocked, to be taken.
bool stop_signal_pending(const sigset_t &stops) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return (sigismember(&stops, SIGINT) && sigismember(&pending, SIGINT)) ||
         (sigismember(&stops, SIGTERM) && sigismember(&pending, SIGTERM));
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
  // The kernel's credentials of the sender on every datagram.
  const int on = 1;
  if (setsockopt(s.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    fprintf(stderr, "setsockopt: asking for senders' credentials: %s\n", strerror(errno));
    return -1;
  }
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

void print_summary(const Sink &s) {
  SinkStats all;
  const SinkState *first = nullptr;
  for (const Flow &f : s.flows) {
    const SinkStats &st = f.state.stats;
    all.descriptors += st.descriptors;
    all.starts += st.starts;
    all.marks += st.marks;
    all.out_of_order += st.out_of_order;
    all.unplaced += st.unplaced;
    all.malformed += st.malformed;
    all.other += st.other;
    all.too_long += st.too_long;
    all.wrapped += st.wrapped;
    if (st.have_tx) {
      all.first_tx_ns =
          all.have_tx && all.first_tx_ns < st.first_tx_ns ? all.first_tx_ns : st.first_tx_ns;
      all.last_tx_ns =
          all.have_tx && all.last_tx_ns > st.last_tx_ns ? all.last_tx_ns : st.last_tx_ns;
      all.have_tx = true;
    }
    if (first == nullptr && st.starts > 0) first = &f.state;
  }
  printf("descriptors %llu\n", (unsigned long long)all.descriptors);
  printf("marks answered %llu\n", (unsigned long long)s.answered);
  printf("first tx time %s\n", all.have_tx ? format_time(all.first_tx_ns).c_str() : "none");
  printf("last tx time %s\n", all.have_tx ? format_time(all.last_tx_ns).c_str() : "none");
  printf("start messages %llu\n", (unsigned long long)all.starts);
  printf("start instant %s\n", first != nullptr ? format_time(first->start_ns).c_str() : "none");
  printf("marks %llu\n", (unsigned long long)all.marks);
  printf("out of order %llu\n", (unsigned long long)all.out_of_order);
  printf("unplaced %llu\n", (unsigned long long)all.unplaced);
  printf("malformed %llu\n", (unsigned long long)all.malformed);
  printf("other messages %llu\n", (unsigned long long)all.other);
  printf("too long %llu\n", (unsigned long long)all.too_long);
  printf("wrapped times %llu\n", (unsigned long long)all.wrapped);
  printf("cut datagrams %llu\n", (unsigned long long)s.cut);
  printf("refused %llu\n", (unsigned long long)s.refused);
  printf("senders %zu\n", s.flows.size());
  for (const Flow &f : s.flows) {
    const SinkStats &st = f.state.stats;
    printf(
        "sender %u: descriptors %llu, start messages %llu, marks %llu, out of order %llu, unplaced "
        "%llu, "
        "first tx time %s, last tx time %s\n",
        f.port, (unsigned long long)st.descriptors, (unsigned long long)st.starts,
        (unsigned long long)st.marks, (unsigned long long)st.out_of_order,
        (unsigned long long)st.unplaced, st.have_tx ? format_time(st.first_tx_ns).c_str() : "none",
        st.have_tx ? format_time(st.last_tx_ns).c_str() : "none");
  }
  if (s.replies_lost > 0) printf("replies lost %llu\n", (unsigned long long)s.replies_lost);
  if (s.reply_failures > 0) printf("replies failed %llu\n", (unsigned long long)s.reply_failures);
}

}  // namespace

int main(int argc, char **argv) {
  Sink s;
  const char *out_file = nullptr;
  int protocol = NETLINK_USERSOCK;
  uint32_t port = kDefaultPort;
  uint64_t idle_ms = 0;
  static const option kLongOptions[] = {{"write", required_argument, nullptr, 'w'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"protocol", required_argument, nullptr, 'P'},
                                        {"count", required_argument, nullptr, 'n'},
                                        {"idle", required_argument, nullptr, 'I'},
                                        {"delay", required_argument, nullptr, kDelay},
                                        {"extra", required_argument, nullptr, 'x'},
                                        {"snaplen", required_argument, nullptr, kSnaplen},
                                        {"trust-uid", required_argument, nullptr, kTrustUid},
                                        {"verbose", no_argument, nullptr, 'v'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  for (int at = optind;
       (c = getopt_long(argc, argv, ":w:p:P:n:I:x:vh", kLongOptions, nullptr)) != -1; at = optind) {
    switch (c) {
      case 'w':
        out_file = optarg;
        break;
      case 'p':
        port = uint32_t(uint_option("port id", optarg, UINT32_MAX));
        break;
      case 'P':
        protocol = int(uint_option("protocol", optarg, 31));
        break;
      case 'n':
        s.count = uint_option("count", optarg, UINT64_MAX);
        break;
      case 'I':
        idle_ms = uint_option("idle time", optarg, 86400000);
        break;
      case kDelay:
        s.delay_ns = uint_option("delay", optarg, 3600000000ull) * 1000;
        break;
      case 'x':
        s.extras = parse_extras(optarg);
        break;
      case kSnaplen:
        s.snaplen = uint32_t(uint_option("snaplen", optarg, kMaxFrame));
        break;
      case kTrustUid:
        if (s.trusted.size() == 64) bad_usage("too many --trust-uid users (at most 64)");
        s.trusted.push_back(uint32_t(uint_option("user id", optarg, UINT32_MAX - 1)));
        break;
      case 'v':
        s.verbose = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        print_version("simsink");
        return 0;
      case ':':
        bad_usage("option '" + refused_option(option_being_read(argv, argc, at)) +
                  "' needs a value");
      default: {
        const char *typed = option_being_read(argv, argc, at);
        const std::string could_be = ambiguous_option_candidates(typed, kLongOptions);
        if (!could_be.empty())
          bad_usage("option '" + refused_option(typed) + "' is ambiguous (" + could_be + ")");
        bad_usage("unknown option '" + refused_option(typed) + "'");
      }
    }
  }
  if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (s.snaplen < kWireformHeaderBytes) bad_usage("snaplen below the 42 header bytes");
  s.reply_room.assign(mark_reply_bytes(s.extras), 0);

  // The stop signals are blocked but inside ppoll, so one that comes while
  // a batch is handled is taken at the next wait and never lost before it.
  // A ppoll that finds data ready leaves them pending, so under a steady
  // stream the loop asks for them too.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stops, during_wait;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &during_wait);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);

  Batch batch;
  if (batch.room == nullptr) {
    fprintf(stderr, "simsink: no memory for the receive buffers\n");
    return 1;
  }
  if (open_socket(s, protocol, port) != 0) return 1;
  if (out_file != nullptr) {
    // The capture is a new file beside the name, which it replaces when the
    // run ends in order (a signal, -n, -I); a crash or SIGKILL, or a SIGHUP,
    // leaves the previous file as it was.
    std::string error;
    if (out_file_open(&s.file, out_file, &error) != 0) {
      fprintf(stderr, "simsink: cannot write %s\n", error.c_str());
      return 1;
    }
    out_file_clean_on_signal(SIGHUP);
    const int fd = dup(s.file.fd);
    FILE *stream = fd < 0 ? nullptr : fdopen(fd, "wb");
    s.dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, int(s.snaplen),
                                                  PCAP_TSTAMP_PRECISION_NANO);
    s.dumper = s.dead && stream ? pcap_dump_fopen(s.dead, stream) : nullptr;
    if (s.dumper == nullptr) {
      fprintf(stderr, "simsink: cannot write %s: %s\n", out_file,
              s.dead && stream ? pcap_geterr(s.dead) : strerror(errno));
      if (stream != nullptr)
        fclose(stream);
      else if (fd >= 0)
        close(fd);
      out_file_abandon(&s.file);
      return 1;
    }
  }
  printf("listening on port id %u\n", s.self);
  fflush(stdout);

  uint64_t last_arrival = monotonic_ns();
  int status = 0;

  while (!stop_requested && !s.count_reached()) {
    if (stop_signal_pending(stops)) break;
    send_due_replies(s, false);
    const uint64_t now = monotonic_ns();
    uint64_t wait_ns = UINT64_MAX;
    if (!s.pending.empty()) {
      const uint64_t due = s.pending.front().due_ns;
      wait_ns = due <= now ? 0 : due - now;
    }
    if (idle_ms > 0) {
      const uint64_t end = last_arrival + idle_ms * 1000000;
      if (end <= now) break;
      if (end - now < wait_ns) wait_ns = end - now;
    }
    const timespec timeout = {time_t(wait_ns / 1000000000u), long(wait_ns % 1000000000u)};
    pollfd p{s.fd, POLLIN, 0};
    int r = ppoll(&p, 1, wait_ns == UINT64_MAX ? nullptr : &timeout, &during_wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "poll: waiting for netlink datagrams: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (r == 0) continue;
    int taken;
    int n = take_batch(s, batch, &taken);
    if (n < 0) {
      status = 1;
      break;
    }
    if (n > 0) last_arrival = monotonic_ns();  // only trusted senders keep us awake
  }
  // Stopped by a signal: what the sender has sent already sits in our
  // queue, so it still goes into the file -- for 0.3 s at most, since a
  // sender that goes on sending must not keep us.
  if (stop_signal_pending(stops)) stop_requested = 1;
  if (stop_requested && status == 0) {
    const uint64_t give_up = monotonic_ns() + kDrainAfterStopNs;
    int taken = 0;
    while (!s.count_reached() && monotonic_ns() < give_up && take_batch(s, batch, &taken) >= 0 &&
           taken > 0) {
    }
  }
  send_due_replies(s, true);

  if (s.dumper != nullptr) {
    // What was taken is kept: the capture is complete and takes its name
    // after any orderly end, also one that a failing socket forced.
    const bool flushed = pcap_dump_flush(s.dumper) == 0;
    pcap_dump_close(s.dumper);
    pcap_close(s.dead);
    std::string error;
    if (!flushed) {
      fprintf(stderr, "simsink: cannot write %s: %s\n", out_file, strerror(errno));
      out_file_abandon(&s.file);
      status = 1;
    } else if (out_file_commit(&s.file, &error) != 0) {
      fprintf(stderr, "simsink: cannot write %s\n", error.c_str());
      status = 1;
    }
  }
  close(s.fd);
  print_summary(s);
  return status;
}
