// The recording link: a second implementation of lib/netlink/sim_link.hpp
// (NetLink, NetLinkMsg, get_now_ns, link_use_args) for the sender's unit
// tests, which link the delivered sender object with it in place of the
// real socket. Messages are laid out, clamped and filled in as the real
// link does; instead of a socket, every send, mark, receive, message
// allocation and clock reading is logged in `link_rec`, and receives, the
// clock, the result of init and of a mark's send are scripted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "lib/netlink/sim_link.hpp"

/// What the stand-ins saw, in the order in which it happened.
struct LinkEvent {
  enum Kind { kSend, kCustomSend, kReceive, kLenDraw, kGapDraw, kSleep, kClock };
  explicit LinkEvent(Kind k) : kind(k) {}
  Kind kind;
  uint16_t type = 0;           ///< nlmsg_type of a sent message
  uint16_t flags = 0;          ///< nlmsg_flags of a sent message
  uint32_t seq = 0;            ///< nlmsg_seq of a sent message
  std::vector<uint8_t> bytes;  ///< a sent message, header and payload
  long stdout_on_disk = -1;    ///< bytes of stdout flushed by then (sends, sleeps, clock)
  uint64_t value = 0;          ///< a draw's result, a sleep's count, a clock reading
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
  int link_pid = 0;  ///< the port id the last NetLink was made with
  int links_alive = 0;
  int msgs_made = 0;
  int fail_msg_of_size = -1;  ///< NetLinkMsg(n) throws bad_alloc for this n

  /// Events of one kind, in order.
  std::vector<LinkEvent> of(LinkEvent::Kind k) const;
};

extern LinkRecorder link_rec;
/// Starts a fresh log and script.
void link_rec_reset();
