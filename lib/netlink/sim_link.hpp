// sim_link: what a program that links the simfeed sender supplies -- the
// netlink socket and message classes, the run arguments and the clock --
// implemented over a real AF_NETLINK socket.
//
// By default the socket speaks NETLINK_USERSOCK, the protocol on which two
// user processes can talk (the sender and a simulator stand-in such as
// simsink); the protocol and the peer's port id are run arguments, so that
// a simulator inside the kernel can be reached as well.
#pragma once

#include <linux/netlink.h>
#include <stdint.h>

/// One netlink message: a 16-byte nlmsghdr followed by a payload area of
/// fixed size, in one buffer that the object owns.
class NetLinkMsg {
 public:
  /// A message with room for `payload_size` payload bytes, all zero; its
  /// payload length starts at `payload_size`. Throws std::bad_alloc when
  /// the buffer cannot be had (a negative size counts as 0).
  explicit NetLinkMsg(int payload_size);
  ~NetLinkMsg();
  NetLinkMsg(const NetLinkMsg &) = delete;
  NetLinkMsg &operator=(const NetLinkMsg &) = delete;

  /// The header at the start of the buffer; received datagrams land here.
  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf_); }
  /// The payload area right behind the header.
  void *payload() { return buf_ + NLMSG_HDRLEN; }
  /// Sets the payload length sent from now on (clamped to 0..room); 0
  /// makes the message a bare header.
  void setLength(int payload_len);

  /// Bytes a send puts on the wire: header plus payload length.
  uint32_t length() const { return NLMSG_HDRLEN + payload_len_; }
  /// Bytes the buffer holds: header plus payload room.
  uint32_t capacity() const { return NLMSG_HDRLEN + payload_room_; }

 private:
  uint8_t *buf_;
  uint32_t payload_room_;
  uint32_t payload_len_;
};

/// A netlink socket bound to a port id of its own and connected to one
/// peer, so that it only hears from that peer.
class NetLink {
 public:
  /// Remembers `port_id` (the sender passes its process id) as the port
  /// id to bind; nothing is opened before init().
  explicit NetLink(int port_id);
  ~NetLink();
  NetLink(const NetLink &) = delete;
  NetLink &operator=(const NetLink &) = delete;

  /// Opens the socket with the protocol set by link_use_args (default
  /// NETLINK_USERSOCK), binds it to the port id (or, when another socket
  /// holds that id, to one the kernel picks) and connects it to the peer.
  /// It asks for the sender's credentials on every datagram it receives
  /// (SO_PASSCRED), and a send waits at most the reply timeout.
  /// Returns 0, or -1 after printing the cause on stderr.
  int init();

  /// Sends `msg` as it stands, `length()` bytes: fills in nlmsg_len, sets
  /// nlmsg_flags to NLM_F_REQUEST, nlmsg_seq to this socket's next running
  /// number (1, 2, ...) and nlmsg_pid to its port id; nlmsg_type and the
  /// payload are left as the caller wrote them. `flags` go to send(2).
  /// Returns 0, or -1 when the message did not go out whole. The first
  /// failed send after init() is reported on stderr (a peer that is not
  /// there refuses every message; one line says so). A refused send, or
  /// one that waited the whole reply timeout, stops the link (see
  /// link_health.hpp): every later send and receive fails at once.
  int send(NetLinkMsg &msg, int flags);

  /// Sends `msg` with nlmsg_type, nlmsg_flags and nlmsg_seq exactly as the
  /// caller set them; fills in only nlmsg_len and nlmsg_pid. Returns true
  /// when the message went out whole; a failure is reported as send's is.
  bool send_custom_hdr(NetLinkMsg &msg, int flags);

  /// Waits for one datagram from the peer whose kernel credentials name a
  /// trusted user (link_trust_uid) and places it at msg.header(); returns
  /// its byte count (never more than msg.capacity(); a longer datagram is
  /// cut) or -1 on failure. Datagrams of other users are dropped and
  /// counted. It waits at most the reply timeout of link_use_args, and
  /// fails early when the socket at the peer's port id goes away; either
  /// stops the link, so later receives fail at once. `flags` go to
  /// recvmsg(2) (with MSG_DONTWAIT it does not wait); `reserved` must be 0.
  long receive(NetLinkMsg &msg, long flags, long reserved);

  /// The port id the socket is bound to (0 before init()).
  uint32_t port_id() const { return bound_id_; }

 private:
  bool send_whole(const void *buf, uint32_t len, int flags);

  int fd_;
  uint32_t wanted_id_;
  uint32_t bound_id_;
  uint32_t seq_;
  uint32_t peer_id_;            ///< the peer connected to by init()
  bool send_failure_reported_;  ///< the first failed send has been reported
};

/// The run arguments of one flow. The first nine members are what the
/// sender reads, in the order in which it expects them.
struct Args {
  uint32_t src_ip = 0;  ///< host order: a.b.c.d is a<<24 | ... | d
  uint32_t dst_ip = 0;
  uint8_t dst_mac[6] = {};  ///< wire order
  uint16_t dst_port = 0;
  uint16_t src_port = 0;
  uint32_t payload_len = 0;                  ///< payload bytes before the first draw
  uint32_t num_pkts = 0;                     ///< descriptors per run
  unsigned long long (*gap_fn)() = nullptr;  ///< next gap, ns
  unsigned int (*len_fn)() = nullptr;        ///< next payload length, bytes
  int nl_protocol = NETLINK_USERSOCK;        ///< netlink protocol to open
  uint32_t nl_peer = 0;                      ///< peer port id; 0 is the kernel
  uint32_t reply_timeout_ms = 5000;  ///< longest wait of a receive or a send, ms (at least 1)
};

/// Makes the NetLink objects initialised from now on open `a.nl_protocol`,
/// talk to `a.nl_peer` and wait at most `a.reply_timeout_ms`. The sender constructs its NetLink
/// from the process id alone, so a program calls this before init().
void link_use_args(const Args &a);

/// Wall-clock time in nanoseconds since the epoch (CLOCK_REALTIME, the
/// clock that gettimeofday reads).
unsigned long long get_now_ns();
