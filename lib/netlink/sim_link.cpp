// sim_link: NetLink and NetLinkMsg over a real AF_NETLINK socket.
#include "sim_link.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace {

// Protocol and peer for the sockets that init() opens; set from Args.
struct LinkTarget {
  int protocol = NETLINK_USERSOCK;
  uint32_t peer = 0;
};
LinkTarget link_target;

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

}  // namespace

// One send(2) of `len` bytes, again after a signal; true if all went out.
// Only the first failure is reported: the sender does not look at send
// results, and a peer that is absent refuses every one of them.
bool NetLink::send_whole(const void *buf, uint32_t len, int flags) {
  if (fd_ < 0) return false;
  ssize_t r;
  do {
    r = ::send(fd_, buf, len, flags);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<ssize_t>(len)) return true;
  if (!send_failure_reported_) {
    send_failure_reported_ = true;
    if (r < 0) {
      fprintf(stderr, "send: sending to netlink port id %u: %s\n", peer_id_, strerror(errno));
    } else {
      fprintf(stderr, "send: sending to netlink port id %u: %zd of %u bytes sent\n",
              peer_id_, r, len);
    }
  }
  return false;
}

NetLinkMsg::NetLinkMsg(int payload_size)
    : buf_(nullptr), payload_room_(payload_size > 0 ? uint32_t(payload_size) : 0),
      payload_len_(payload_room_) {
  // calloc keeps the buffer aligned for the header and zeroes it.
  buf_ = static_cast<uint8_t *>(calloc(1, NLMSG_HDRLEN + size_t{payload_room_}));
  if (buf_ == nullptr) throw std::bad_alloc();
  header()->nlmsg_len = length();
}

NetLinkMsg::~NetLinkMsg() { free(buf_); }

void NetLinkMsg::setLength(int payload_len) {
  payload_len_ = payload_len <= 0 ? 0 : uint32_t(payload_len) > payload_room_ ? payload_room_ : uint32_t(payload_len);
  header()->nlmsg_len = length();
}

NetLink::NetLink(int port_id)
    : fd_(-1), wanted_id_(uint32_t(port_id)), bound_id_(0), seq_(0), peer_id_(0),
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
  // Connecting makes the peer the default destination and makes the
  // kernel refuse datagrams from anyone else.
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
  if (fd_ < 0) return -1;
  ssize_t r;
  do {
    r = recv(fd_, msg.header(), msg.capacity(), int(flags));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    report("recv", "receiving from netlink socket");
    return -1;
  }
  return long(r);
}

void link_use_args(const Args &a) {
  link_target.protocol = a.nl_protocol;
  link_target.peer = a.nl_peer;
}

unsigned long long get_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}
