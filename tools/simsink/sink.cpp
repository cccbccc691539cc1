// simsink's datagram walk and mark replies.
#include "sink.hpp"

#include <errno.h>
#include <string.h>

#include "lib/netlink/nl_walk.hpp"

namespace {

// Start payload:  | start_sec (u32) | start_nsec (u32) |  host order
constexpr uint32_t kStartPayload = 8;

void place(SinkState &s, const pkt_descr &d, const SinkHooks &hooks) {
  SinkStats &st = s.stats;
  uint64_t tx;
  if (d.first_pkt != 0 && s.started) {
    if (__builtin_add_overflow(s.start_ns, d.departure_time, &tx)) {
      ++st.wrapped;
      return;
    }
    s.placed = true;
  } else if (d.first_pkt == 0 && s.placed) {
    // A sum past 2^64 - 1 would wrap the time to before the run.
    if (__builtin_add_overflow(s.tx_ns, d.departure_time, &tx)) {
      ++st.wrapped;
      return;
    }
  } else {
    ++st.unplaced;
    return;
  }
  s.tx_ns = tx;
  if (!st.have_tx) st.first_tx_ns = s.tx_ns;
  st.have_tx = true;
  st.last_tx_ns = s.tx_ns;
  if (d.payload_len > kMaxUdpPayload) {  // no valid packet, so no record of one
    ++st.too_long;
    return;
  }
  hooks.on_packet(hooks.ctx, d, s.tx_ns);
}

// nlmsg_len of each message that a reply datagram may hold.
uint32_t extra_len(ReplyExtra e) {
  switch (e) {
    case ReplyExtra::kOtherId:
      return NLMSG_HDRLEN;
    case ReplyExtra::kError:  // nlmsgerr: an errno and the header it concerns
      return NLMSG_HDRLEN + sizeof(nlmsgerr);
    case ReplyExtra::kDone:
      return NLMSG_HDRLEN + 4;
  }
  return NLMSG_HDRLEN;
}

// Appends one message of `len` bytes (header included, payload zero) and
// returns its header, or nullptr when it does not fit.
nlmsghdr *append(uint8_t *buf, size_t cap, size_t *at, uint16_t type, uint32_t len, uint32_t seq,
                 uint32_t self) {
  // Only the space taken is rounded up to 4, so a len of 18 would take 20 bytes while nlmsg_len
  // stays 18.
  size_t room = (size_t{len} + 3) & ~size_t{3};
  // *at grows only by room that passed this test, so it never exceeds cap and the subtraction
  // cannot wrap.
  if (room > cap - *at) return nullptr;
  memset(buf + *at, 0, room);
  nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf + *at);
  h->nlmsg_len = len;
  h->nlmsg_type = type;
  h->nlmsg_seq = seq;
  h->nlmsg_pid = self;
  *at += room;
  return h;
}

}  // namespace

void sink_take(SinkState &s, const uint8_t *dgram, uint32_t len, uint32_t sender,
               const SinkHooks &hooks) {
  SinkStats &st = s.stats;
  uint32_t rem = len;
  const nlmsghdr *msg = reinterpret_cast<const nlmsghdr *>(dgram);
  while (rem > 0) {
    // A bad length leaves no way to find the next message, so the rest of the datagram is dropped;
    // messages already walked keep their effect.
    if (!nl_msg_ok(msg, rem)) {
      ++st.malformed;
      return;
    }
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(msg) + NLMSG_HDRLEN;
    const uint32_t plen = msg->nlmsg_len - NLMSG_HDRLEN;
    if (msg->nlmsg_type == MSG_SIM_START && plen >= kStartPayload) {
      uint32_t w[2];
      memcpy(w, payload, sizeof w);
      s.started = true;
      // The old tx_ns belongs to the previous start, so descriptors are unplaced until one with
      // first_pkt arrives.
      s.placed = false;
      // Widened before multiplying, since the product in nanoseconds overflows 32 bits from 5
      // seconds on.
      s.start_ns = uint64_t{w[0]} * 1000000000u + w[1];
      s.next_seq = msg->nlmsg_seq + 1;
      ++st.starts;
    } else if (msg->nlmsg_type == MSG_PKT_DESCR && plen >= sizeof(pkt_descr)) {
      pkt_descr d;
      memcpy(&d, payload, sizeof d);
      ++st.descriptors;
      if (msg->nlmsg_seq != s.next_seq) ++st.out_of_order;
      // Follows the number just seen, so one gap counts once: expecting 5 and getting 7, 8 adds
      // one to out_of_order.
      s.next_seq = msg->nlmsg_seq + 1;
      place(s, d, hooks);
    } else if (msg->nlmsg_type == MSG_MARK) {
      ++st.marks;
      // Marks leave next_seq alone; their nlmsg_seq is the mark id.
      hooks.on_mark(hooks.ctx, msg->nlmsg_seq, sender);
    } else {
      ++st.other;
    }
    msg = nl_msg_next(msg, &rem);
    if (msg == nullptr) return;  // the last message ended unaligned at the end
  }
}

size_t mark_reply_bytes(const std::vector<ReplyExtra> &extras) {
  size_t n = NLMSG_ALIGN(NLMSG_HDRLEN);  // the reply itself
  // Uses the same extra_len and rounding as append, so a buffer of this size fits exactly.
  for (ReplyExtra e : extras) n += NLMSG_ALIGN(extra_len(e));
  return n;
}

size_t build_mark_reply(uint8_t *buf, size_t cap, uint32_t id,
                        const std::vector<ReplyExtra> &extras, uint32_t self) {
  size_t at = 0;
  for (ReplyExtra e : extras) {
    nlmsghdr *h = nullptr;
    switch (e) {
      case ReplyExtra::kOtherId:
        h = append(buf, cap, &at, MSG_MARK_REPLY, extra_len(e), id + 1000000, self);
        break;
      case ReplyExtra::kError: {
        h = append(buf, cap, &at, NLMSG_ERROR, extra_len(e), id, self);
        if (h != nullptr) {
          nlmsgerr err{};
          err.error = -EINVAL;
          err.msg.nlmsg_len = NLMSG_HDRLEN;
          err.msg.nlmsg_type = MSG_MARK;
          err.msg.nlmsg_seq = id;
          memcpy(reinterpret_cast<uint8_t *>(h) + NLMSG_HDRLEN, &err, sizeof err);
        }
        break;
      }
      case ReplyExtra::kDone:
        h = append(buf, cap, &at, NLMSG_DONE, extra_len(e), id, self);
        break;
    }
    if (h == nullptr) return 0;
  }
  if (append(buf, cap, &at, MSG_MARK_REPLY, NLMSG_HDRLEN, id, self) == nullptr) return 0;
  return at;
}
