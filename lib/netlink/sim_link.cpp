// sim_link: NetLink and NetLinkMsg over a real AF_NETLINK socket.
#include "sim_link.hpp"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "link_health.hpp"
#include "netlink_table.hpp"
#include "nl_walk.hpp"

namespace {

// Protocol, peer and timeout for the sockets that init() opens; set from Args.
struct LinkTarget {
  int protocol = NETLINK_USERSOCK;
  uint32_t peer = 0;
  uint32_t timeout_ms = 5000;
};
LinkTarget link_target;

// What the links have been through, and whom they trust.
struct LinkGuard {
  LinkHealth health;
  uint32_t trusted[64];
  unsigned n_trusted = 0;
  uint64_t peer_inode = 0;
  void (*clock_hook)(unsigned long long) = nullptr;
  bool (*first_send_check)() = nullptr;  // cleared once it has run
  void (*stop_hook)() = nullptr;         // cleared once it has run
};
LinkGuard guard;

// How often a waiting receive looks whether the peer's socket is still there.
constexpr int kPeerCheckMs = 100;

void report(const char *call, const char *what) {
  fprintf(stderr, "%s: %s: %s\n", call, what, strerror(errno));
}

sockaddr_nl nl_address(uint32_t port_id) {
  sockaddr_nl a;
  memset(&a, 0, sizeof a);
  a.nl_family = AF_NETLINK;
  a.nl_pid = port_id;
  return a;
}

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void note_fault(LinkFault f, int error) {
  if (guard.health.fault != LinkFault::kNone) return;
  guard.health.fault = f;
  guard.health.error = error;
  guard.health.timeout_ms = link_target.timeout_ms;
}

// Whether the socket at the peer's port id is no longer the one we talk
// to. Only a confirmed absence or another socket at the id counts: a table
// that cannot be read, or that another user keeps churning so that it
// never holds still, tells nothing, and the reply timeout then decides.
bool peer_gone(uint32_t peer) {
  if (peer == 0) return false;  // the kernel does not go away
  NetlinkSocketEntry e;
  const int found = netlink_table_find(link_target.protocol, peer, &e);
  if (found < 0) return false;
  return found == 0 || (guard.peer_inode != 0 && e.inode != guard.peer_inode);
}

// Runs the stop hook of link_on_stop once, if a link has stopped.
void run_stop_hook() {
  if (guard.health.fault == LinkFault::kNone || guard.stop_hook == nullptr) return;
  void (*hook)() = guard.stop_hook;
  guard.stop_hook = nullptr;
  hook();
}

// Records `fault` (the first one counts) and closes the link's socket, so
// that every later send and receive fails at once.
void stop_link(int &fd, LinkFault fault, int error) {
  note_fault(fault, error);
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

LinkHealth link_health() {
  return guard.health;
}

void link_health_reset() {
  guard.health = LinkHealth();
}

bool link_trust_uid(uint32_t uid) {
  if (link_trusts_uid(uid)) return true;
  if (guard.n_trusted == sizeof guard.trusted / sizeof guard.trusted[0]) return false;
  guard.trusted[guard.n_trusted++] = uid;
  return true;
}

bool link_trusts_uid(uint32_t uid) {
  if (uid == uint32_t(getuid())) return true;
  for (unsigned i = 0; i < guard.n_trusted; ++i)
    if (guard.trusted[i] == uid) return true;
  return false;
}

void link_watch_peer(uint64_t inode) {
  guard.peer_inode = inode;
}

void link_watch_clock(void (*hook)(unsigned long long)) {
  guard.clock_hook = hook;
}

void link_check_after_first_send(bool (*check)()) {
  guard.first_send_check = check;
}

void link_on_stop(void (*hook)()) {
  guard.stop_hook = hook;
}

// One send(2) of `len` bytes, again after a signal; true if all went out.
// Only the first failure is reported: the sender does not look at send
// results, and a peer that is absent refuses every one of them. A refusal
// or a send that waited the whole timeout stops the link.
bool NetLink::send_whole(const void *buf, uint32_t len, int flags) {
  if (fd_ < 0) {
    run_stop_hook();
    return false;
  }
  ssize_t r;
  do {
    r = ::send(fd_, buf, len, flags);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<ssize_t>(len)) {
    ++guard.health.sends_done;
    if (guard.first_send_check != nullptr) {
      bool (*check)() = guard.first_send_check;
      guard.first_send_check = nullptr;
      if (!check()) {
        stop_link(fd_, LinkFault::kPeerChanged, 0);
        run_stop_hook();
      }
    }
    return true;  // it went out, whatever the check found
  }
  const int err = errno;
  if (!send_failure_reported_ && !(r < 0 && err == EAGAIN)) {
    send_failure_reported_ = true;
    if (r < 0) {
      fprintf(stderr, "send: sending to netlink port id %u: %s\n", peer_id_, strerror(err));
    } else {
      fprintf(stderr, "send: sending to netlink port id %u: %zd of %u bytes sent\n", peer_id_, r,
              len);
    }
  }
  if (r < 0 && err == ECONNREFUSED)
    stop_link(fd_, LinkFault::kRefused, err);
  else if (r < 0 && err == EAGAIN && (flags & MSG_DONTWAIT) == 0)
    stop_link(fd_, LinkFault::kStalled, err);
  if (fd_ < 0) run_stop_hook();
  return false;
}

NetLinkMsg::NetLinkMsg(int payload_size)
    : buf_(nullptr),
      payload_room_(payload_size > 0 ? uint32_t(payload_size) : 0),
      payload_len_(payload_room_) {
  // calloc keeps the buffer aligned for the header and zeroes it.
  buf_ = static_cast<uint8_t *>(calloc(1, NLMSG_HDRLEN + size_t{payload_room_}));
  if (buf_ == nullptr) throw std::bad_alloc();
  header()->nlmsg_len = length();
}

NetLinkMsg::~NetLinkMsg() {
  free(buf_);
}

void NetLinkMsg::setLength(int payload_len) {
  payload_len_ = payload_len <= 0                        ? 0
                 : uint32_t(payload_len) > payload_room_ ? payload_room_
                                                         : uint32_t(payload_len);
  header()->nlmsg_len = length();
}

NetLink::NetLink(int port_id)
    : fd_(-1),
      wanted_id_(uint32_t(port_id)),
      bound_id_(0),
      seq_(0),
      peer_id_(0),
      send_failure_reported_(false) {}

NetLink::~NetLink() {
  if (fd_ >= 0) close(fd_);
}

int NetLink::init() {
  if (fd_ >= 0) close(fd_);
  bound_id_ = 0;
  send_failure_reported_ = false;
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, link_target.protocol);
  if (fd_ < 0) {
    report("socket", "creating netlink socket");
    return -1;
  }
  sockaddr_nl self = nl_address(wanted_id_);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0) {
    // Another socket of this process may hold the id already; any id of
    // our own serves as well, since the peer answers the sender's address.
    self = nl_address(0);
    if (errno != EADDRINUSE || bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0) {
      report("bind", "binding netlink socket");
      close(fd_);
      fd_ = -1;
      return -1;
    }
  }
  socklen_t alen = sizeof self;
  if (getsockname(fd_, reinterpret_cast<sockaddr *>(&self), &alen) < 0) {
    report("getsockname", "reading netlink port id");
    close(fd_);
    fd_ = -1;
    return -1;
  }
  bound_id_ = self.nl_pid;
  // The kernel's credentials on every datagram, so that receive can tell
  // whose it is; and no send waits for ever on a peer that does not read.
  const int on = 1;
  const timeval send_wait = {time_t(link_target.timeout_ms / 1000),
                             suseconds_t(link_target.timeout_ms % 1000 * 1000)};
  if (setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait) < 0) {
    report("setsockopt", "setting up netlink socket");
    close(fd_);
    fd_ = -1;
    bound_id_ = 0;
    return -1;
  }
  // Connecting makes the peer the default destination and makes the
  // kernel refuse datagrams from any other port id.
  peer_id_ = link_target.peer;
  sockaddr_nl peer = nl_address(peer_id_);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0) {
    report("connect", "connecting netlink socket to its peer");
    close(fd_);
    fd_ = -1;
    bound_id_ = 0;
    return -1;
  }
  return 0;
}

int NetLink::send(NetLinkMsg &msg, int flags) {
  nlmsghdr *h = msg.header();
  h->nlmsg_len = msg.length();
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = ++seq_;
  h->nlmsg_pid = bound_id_;
  return send_whole(h, h->nlmsg_len, flags) ? 0 : -1;
}

bool NetLink::send_custom_hdr(NetLinkMsg &msg, int flags) {
  nlmsghdr *h = msg.header();
  h->nlmsg_len = msg.length();
  h->nlmsg_pid = bound_id_;
  return send_whole(h, h->nlmsg_len, flags);
}

long NetLink::receive(NetLinkMsg &msg, long flags, long /*reserved*/) {
  if (fd_ < 0) {
    run_stop_hook();
    return -1;
  }
  const uint64_t deadline = monotonic_ms() + link_target.timeout_ms;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    iovec iov = {msg.header(), msg.capacity()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t r = recvmsg(fd_, &mh, int(flags) | MSG_DONTWAIT);
    if (r >= 0) {
      uint32_t uid = 0;
      if (nl_msg_sender_uid(&mh, &uid) && link_trusts_uid(uid)) return long(r);
      ++guard.health.foreign_datagrams;  // another user's datagram never counts
      guard.health.foreign_uid = uid;
      if (flags & MSG_PEEK)
        recv(fd_, nullptr, 0, MSG_DONTWAIT);  // drop it, or it is peeked for ever
      if (monotonic_ms() >= deadline) {       // a stream of them must not keep us here
        stop_link(fd_, LinkFault::kNoReply, 0);
        return -1;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENOBUFS) continue;  // our queue overran: datagrams lost, the socket still works
    if (errno != EAGAIN) {
      report("recv", "receiving from netlink socket");
      stop_link(fd_, LinkFault::kFailed, errno);
      return -1;
    }
    if (flags & MSG_DONTWAIT) return -1;  // the caller asked not to wait
    const uint64_t now = monotonic_ms();
    if (now >= deadline) {
      stop_link(fd_, LinkFault::kNoReply, 0);
      return -1;
    }
    const uint64_t left = deadline - now;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, int(left < kPeerCheckMs ? left : kPeerCheckMs)) == 0 && peer_gone(peer_id_)) {
      stop_link(fd_, LinkFault::kPeerGone, 0);
      return -1;
    }
  }
}

void link_use_args(const Args &a) {
  link_target.protocol = a.nl_protocol;
  link_target.peer = a.nl_peer;
  link_target.timeout_ms = a.reply_timeout_ms > 0 ? a.reply_timeout_ms : 1;
}

unsigned long long get_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned long long now =
      (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
  if (guard.clock_hook != nullptr) guard.clock_hook(now);
  return now;
}
