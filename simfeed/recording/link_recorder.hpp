// Recording stand-ins for the linking program's classes, for the unit test
// of the sender: the sender is built a second time against this header,
// which has the name of the real one. Every send, mark, receive, message
// allocation and clock reading is logged in `link_rec`; receives, the
// clock, the result of init and of a mark's send are scripted.
#pragma once

#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

/// What the stand-ins saw, in the order in which it happened.
struct LinkEvent {
  enum Kind { kSend, kCustomSend, kReceive, kLenDraw, kGapDraw, kSleep, kClock };
  explicit LinkEvent(Kind k) : kind(k) {}
  Kind kind;
  uint16_t type = 0;              ///< nlmsg_type of a sent message
  uint16_t flags = 0;             ///< nlmsg_flags of a sent message
  uint32_t seq = 0;               ///< nlmsg_seq of a sent message
  std::vector<uint8_t> bytes;     ///< a sent message, header and payload
  long stdout_on_disk = -1;       ///< bytes of stdout flushed by then (sends, sleeps, clock)
  uint64_t value = 0;             ///< a draw's result, a sleep's count, a clock reading
};

/// One scripted datagram: `bytes` land in the message buffer (cut to its
/// size), `count` is what receive returns (-1 for a failure).
struct ScriptedReceive {
  std::vector<uint8_t> bytes;
  long count;
};

struct LinkRecorder {
  std::vector<LinkEvent> events;
  int init_result = 0;
  bool custom_send_result = true;
  std::deque<ScriptedReceive> receives;  ///< empty: receive returns -1
  /// get_now_ns returns the last start instant sent plus the next of
  /// these offsets; once they run out, the real clock.
  std::deque<uint64_t> clock_offsets;
  uint64_t last_start_ns = 0;
  int link_pid = 0;
  int links_alive = 0;
  int msgs_made = 0;
  int fail_msg_of_size = -1;  ///< NetLinkMsg(n) throws bad_alloc for this n

  /// Events of one kind, in order.
  std::vector<LinkEvent> of(LinkEvent::Kind k) const;
};

extern LinkRecorder link_rec;
/// Starts a fresh log and script.
void link_rec_reset();

class NetLinkMsg {
 public:
  explicit NetLinkMsg(int payload_size);
  ~NetLinkMsg();
  NetLinkMsg(const NetLinkMsg &) = delete;
  NetLinkMsg &operator=(const NetLinkMsg &) = delete;
  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf_.data()); }
  void *payload() { return buf_.data() + NLMSG_HDRLEN; }
  void setLength(int payload_len) { payload_len_ = payload_len; }
  int payload_length() const { return payload_len_; }
  size_t capacity() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  int payload_len_;
};

class NetLink {
 public:
  explicit NetLink(int pid);
  ~NetLink();
  int init() { return link_rec.init_result; }
  int send(NetLinkMsg &msg, int flags);
  bool send_custom_hdr(NetLinkMsg &msg, int flags);
  long receive(NetLinkMsg &msg, long a, long b);
};

struct Args {
  uint32_t src_ip = 0;
  uint32_t dst_ip = 0;
  uint8_t dst_mac[6] = {};
  uint16_t dst_port = 0;
  uint16_t src_port = 0;
  uint32_t payload_len = 0;
  uint32_t num_pkts = 0;
  unsigned long long (*gap_fn)() = nullptr;
  unsigned int (*len_fn)() = nullptr;
};

unsigned long long get_now_ns();
