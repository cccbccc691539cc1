/*
 * Receives netlink datagrams in batches, follows one timeline per sender port, and turns what it
 * reads into pcap records, mark replies and a closing summary. take_batch drives the work: it
 * filters by the sender's user id and hands each datagram to sink_take, which calls back into
 * write_packet and queue_reply with the shared Sink as context. Replies leave at once or wait in a
 * queue that the caller empties through send_due_replies between batches. sink_open_socket has to
 * come first, since it sizes the reply buffer and sets the descriptor and port id used by the
 * rest.
 */
#include "tools/simsink/sink_run.hpp"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "lib/netlink/nl_walk.hpp"
#include "wireform/wireform.hpp"

namespace {

// The fraction is padded to nine digits, so 1000000005 ns reads 1.000000005.
std::string format_time(uint64_t ns) {
  char buf[40];
  snprintf(buf, sizeof buf, "%llu.%09llu", (unsigned long long)(ns / 1000000000u),
           (unsigned long long)(ns % 1000000000u));
  return buf;
}

__attribute__((format(printf, 2, 3))) void append(std::string *out, const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it wrote, so a longer line is cut to the 511
  // characters that the buffer holds.
  if (n > 0) out->append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

bool trusted_uid(const Sink &s, uint32_t uid) {
  if (uid == uint32_t(getuid())) return true;
  for (uint32_t t : s.trusted)
    if (t == uid) return true;
  return false;
}

// Sends one reply without waiting: a sender whose queue is full loses it.
void send_reply(Sink &s, const PendingReply &r) {
  // Sized once in sink_open_socket from the same extras, so these must not change after the socket
  // is open.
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
  // A full queue counts as lost. Other errors, such as a sender that has closed its socket, count
  // as failures.
  if (n == ssize_t(len))
    ++s.answered;
  else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    ++s.replies_lost;
  else
    ++s.reply_failures;
}

// The flow of datagrams from `port`, or nullptr when no more senders are
// followed.
Flow *flow_for(Sink &s, uint32_t port) {
  // The map holds indexes rather than pointers, which stay right while flows grows. A port already
  // known is still served when the limit on senders is reached.
  auto it = s.flow_of.find(port);
  if (it != s.flow_of.end()) return &s.flows[it->second];
  if (s.flows.size() == kSinkMaxSenders) return nullptr;
  s.flow_of.emplace(port, s.flows.size());
  s.flows.push_back(Flow{port, SinkState{}});
  return &s.flows.back();
}

}  // namespace

Batch::Batch() {
  // Pages of an anonymous mapping take memory only once touched, so large slots cost little while
  // datagrams are small. On failure room is null, which the caller has to check before take_batch.
  void *p = mmap(nullptr, size_t{kSinkBatch} * kSinkDatagramRoom, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  room = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

Batch::~Batch() {
  if (room != nullptr) munmap(room, size_t{kSinkBatch} * kSinkDatagramRoom);
}

uint64_t monotonic_ns() {
  timespec ts;
  // Reply due times are compared on this clock, so setting the wall clock does not shift them.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int sink_open_socket(Sink &s, int protocol, uint32_t port, std::string *error) {
  s.reply_room.assign(mark_reply_bytes(s.extras), 0);
  s.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (s.fd < 0) {
    *error = std::string("cannot open a netlink socket of protocol ") + std::to_string(protocol) +
             ": " + strerror(errno);
    return -1;
  }
  // Room for a few bursts ahead of us; the sender blocks when it is full.
  int rcvbuf = 8 << 20;
  // The forced form may pass the system's limit but needs privilege. The plain one is the
  // fallback, and its result is ignored because a smaller buffer still works.
  if (setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The kernel's credentials of the sender on every datagram.
  const int on = 1;
  // take_batch accepts or refuses by these credentials, so opening fails without them.
  if (setsockopt(s.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    *error = std::string("cannot ask for the senders' credentials: ") + strerror(errno);
    return -1;
  }
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    // Saved first, as building the strings may change errno.
    const int e = errno;
    const std::string id = std::to_string(port);
    if (e == EADDRINUSE) {
      // Most often a simsink still running from before: name the way out.
      *error = "netlink port id " + id +
               " is already held by another socket, most likely another simsink; stop it, or "
               "listen on another port id with -p ID (and give simfeed-run the same -p)";
    } else {
      *error = "cannot bind netlink port id " + id + ": " + strerror(e);
    }
    return -1;
  }
  socklen_t alen = sizeof a;
  // Port 0 lets the kernel choose, so the id really bound is read back. Replies carry it as their
  // nlmsg_pid.
  getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &alen);
  s.self = a.nl_pid;
  return 0;
}

void write_packet(void *ctx, const pkt_descr &d, uint64_t tx_ns) {
  Sink &s = *static_cast<Sink *>(ctx);
  // The running number adds what this datagram has brought so far to the total before it, because
  // s.descriptors is updated only after the walk. With 10 in total and a flow gone from 4 to 6,
  // this is descriptor 12.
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
  // len keeps the true size while caplen is cut: a 1000-byte payload with snaplen 100 gives len
  // 1042 and caplen 100.
  h.caplen = wire > s.snaplen ? s.snaplen : wire;
  pcap_dump(reinterpret_cast<u_char *>(s.dumper), &h, s.frame);
  // The payload area stays zero: build_packet writes only the headers.
}

void queue_reply(void *ctx, uint32_t id, uint32_t sender) {
  Sink &s = *static_cast<Sink *>(ctx);
  // The delay is the same for each reply, so appending keeps the queue in order of due time, and
  // send_due_replies needs to look only at the front.
  PendingReply r{monotonic_ns() + s.delay_ns, id, sender};
  if (s.delay_ns == 0 && s.pending.empty())
    send_reply(s, r);
  else if (s.pending.size() < kSinkMaxPending)
    s.pending.push_back(r);
  else
    ++s.replies_lost;
}

void send_due_replies(Sink &s, bool all) {
  // Read once, so a reply falling due during the loop waits for the next call. With `all` set,
  // replies go out even before their time, as at the end of a run.
  const uint64_t now = monotonic_ns();
  while (!s.pending.empty() && (all || s.pending.front().due_ns <= now)) {
    send_reply(s, s.pending.front());
    s.pending.pop_front();
  }
}

// Returns how many datagrams came from accepted senders, while *taken counts all received: 5 with
// 2 refused give 3 and 5. The caller restarts its idle time by the first and sees a drained queue
// by the second. Negative means that the socket failed.
int take_batch(Sink &s, Batch &b, int *taken) {
  *taken = 0;
  for (int i = 0; i < kSinkBatch; ++i) {
    b.iov[i] = {b.room + size_t(i) * kSinkDatagramRoom, kSinkDatagramRoom};
    // Set afresh for each call, since receiving overwrites the name and control lengths and the
    // flags.
    b.msgs[i].msg_hdr = {};
    b.msgs[i].msg_hdr.msg_name = &b.from[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
    b.msgs[i].msg_hdr.msg_control = b.control[i];
    b.msgs[i].msg_hdr.msg_controllen = sizeof b.control[i];
  }
  int n = recvmmsg(s.fd, b.msgs, kSinkBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    fprintf(stderr, "simsink: receiving netlink datagrams: %s\n", strerror(errno));
    return errno == ENOBUFS ? 0 : -1;  // an overrun loses datagrams, no more
  }
  *taken = n;
  SinkHooks hooks{&s, write_packet, queue_reply};
  int trusted = 0;
  // The count is checked between datagrams, so one already begun is walked to its end and may pass
  // the limit.
  for (int i = 0; i < n && !s.count_reached(); ++i) {
    msghdr &mh = b.msgs[i].msg_hdr;
    uint32_t uid;
    Flow *flow = nullptr;
    // The user is checked before flow_for, so a refused user cannot use up one of the limited
    // sender places.
    if (!nl_msg_sender_uid(&mh, &uid) || !trusted_uid(s, uid) ||
        (flow = flow_for(s, b.from[i].nl_pid)) == nullptr) {
      ++s.refused;
      continue;
    }
    ++trusted;
    // The datagram was larger than its slot and its tail is gone, so none of it is walked. It
    // still counts as coming from an accepted sender.
    if (mh.msg_flags & MSG_TRUNC) {
      ++s.cut;
      continue;
    }
    const uint64_t before = flow->state.stats.descriptors;
    s.taking = &flow->state;
    s.taking_before = before;
    sink_take(flow->state, static_cast<const uint8_t *>(b.iov[i].iov_base), b.msgs[i].msg_len,
              b.from[i].nl_pid, hooks);
    // A flow's statistics run over its whole life, so only the growth is added: from 4 to 6 adds
    // 2.
    s.descriptors += flow->state.stats.descriptors - before;
  }
  return trusted;
}

std::string sink_summary(const Sink &s) {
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
      // have_tx keeps the initial zero from passing as the earliest time. Senders starting at 5 s
      // and 3 s give 3 s.
      all.first_tx_ns =
          all.have_tx && all.first_tx_ns < st.first_tx_ns ? all.first_tx_ns : st.first_tx_ns;
      all.last_tx_ns =
          all.have_tx && all.last_tx_ns > st.last_tx_ns ? all.last_tx_ns : st.last_tx_ns;
      all.have_tx = true;
    }
    // The start instant shown is the latest one of the first sender, in order of appearance, that
    // sent a start message.
    if (first == nullptr && st.starts > 0) first = &f.state;
  }
  std::string out;
  append(&out, "descriptors %llu\n", (unsigned long long)all.descriptors);
  append(&out, "marks answered %llu\n", (unsigned long long)s.answered);
  append(&out, "first tx time %s\n", all.have_tx ? format_time(all.first_tx_ns).c_str() : "none");
  append(&out, "last tx time %s\n", all.have_tx ? format_time(all.last_tx_ns).c_str() : "none");
  append(&out, "start messages %llu\n", (unsigned long long)all.starts);
  append(&out, "start instant %s\n",
         first != nullptr ? format_time(first->start_ns).c_str() : "none");
  append(&out, "marks %llu\n", (unsigned long long)all.marks);
  append(&out, "out of order %llu\n", (unsigned long long)all.out_of_order);
  append(&out, "unplaced %llu\n", (unsigned long long)all.unplaced);
  append(&out, "malformed %llu\n", (unsigned long long)all.malformed);
  append(&out, "other messages %llu\n", (unsigned long long)all.other);
  append(&out, "too long %llu\n", (unsigned long long)all.too_long);
  append(&out, "wrapped times %llu\n", (unsigned long long)all.wrapped);
  append(&out, "cut datagrams %llu\n", (unsigned long long)s.cut);
  append(&out, "refused %llu\n", (unsigned long long)s.refused);
  append(&out, "senders %zu\n", s.flows.size());
  // A sender whose datagrams were all cut still gets its line, with zero counts.
  for (const Flow &f : s.flows) {
    const SinkStats &st = f.state.stats;
    append(&out,
           "sender %u: descriptors %llu, start messages %llu, marks %llu, out of order %llu, "
           "unplaced %llu, first tx time %s, last tx time %s\n",
           f.port, (unsigned long long)st.descriptors, (unsigned long long)st.starts,
           (unsigned long long)st.marks, (unsigned long long)st.out_of_order,
           (unsigned long long)st.unplaced,
           st.have_tx ? format_time(st.first_tx_ns).c_str() : "none",
           st.have_tx ? format_time(st.last_tx_ns).c_str() : "none");
  }
  if (s.replies_lost > 0) append(&out, "replies lost %llu\n", (unsigned long long)s.replies_lost);
  if (s.reply_failures > 0)
    append(&out, "replies failed %llu\n", (unsigned long long)s.reply_failures);
  return out;
}
