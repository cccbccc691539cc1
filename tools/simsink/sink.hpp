// simsink's reading of the sender's datagrams and its mark replies, apart
// from the socket and the capture file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "simfeed/pkt_descr.hpp"

/// A message that simsink can put into a reply datagram ahead of the
/// reply itself.
enum class ReplyExtra {
  kOtherId,  ///< a reply (type 20) for another mark id
  kError,    ///< a netlink error message (type 2)
  kDone,     ///< a netlink done message (type 3)
};

/// What one sink has seen over its life.
struct SinkStats {
  uint64_t descriptors = 0;   ///< descriptor messages taken
  uint64_t starts = 0;        ///< start messages taken
  uint64_t marks = 0;         ///< marks taken
  uint64_t out_of_order = 0;  ///< descriptors whose seq did not follow on
  uint64_t unplaced = 0;      ///< descriptors before any start or first_pkt
  uint64_t malformed = 0;     ///< datagrams cut short by a bad length
  uint64_t other = 0;         ///< messages of other types or sizes
  uint64_t too_long = 0;  ///< descriptors whose packet IPv4 cannot carry (placed, not handed on)
  uint64_t wrapped =
      0;  ///< descriptors whose time would pass 2^64 - 1 ns (not placed, not handed on)
  bool have_tx = false;
  uint64_t first_tx_ns = 0;  ///< absolute, ns since the epoch
  uint64_t last_tx_ns = 0;
};

/// A sink's timeline: the latest start instant and the transmit time of
/// the latest descriptor placed on it.
struct SinkState {
  SinkStats stats;
  bool started = false;
  uint64_t start_ns = 0;
  bool placed = false;    ///< a first_pkt descriptor has been seen since the start
  uint64_t tx_ns = 0;     ///< absolute transmit time of the latest descriptor
  uint32_t next_seq = 0;  ///< nlmsg_seq the next descriptor should carry
};

/// Callbacks of sink_take: a descriptor with its absolute transmit time
/// (ns since the epoch), and a mark's id with the sender's port id.
struct SinkHooks {
  void *ctx;
  void (*on_packet)(void *ctx, const pkt_descr &d, uint64_t tx_ns);
  void (*on_mark)(void *ctx, uint32_t id, uint32_t sender);
};

/// The largest UDP payload an IPv4 packet carries: 65535 - 20 - 8.
constexpr uint32_t kMaxUdpPayload = 65507;

/// Walks the `len` bytes of one datagram from port `sender`: a start
/// message (type 18) begins a new timeline; a descriptor (type 17) is
/// placed at start + departure_time when first_pkt is set, else at the
/// previous one's time + departure_time, and handed to on_packet unless
/// its payload is longer than kMaxUdpPayload (then it is counted in
/// too_long; its time still counts for the next one). A departure that
/// would carry the transmit time past 2^64 - 1 ns, and so wrap it back to
/// before the run, is counted in `wrapped` and neither placed nor handed
/// on: the timeline stays where it was. A mark (type 19)
/// goes to on_mark. Never reads behind `len`. One SinkState follows one
/// sender: the caller keeps a state per sender's port id.
void sink_take(SinkState &s, const uint8_t *dgram, uint32_t len, uint32_t sender,
               const SinkHooks &hooks);

/// Length of the reply datagram that build_mark_reply makes with `extras`.
size_t mark_reply_bytes(const std::vector<ReplyExtra> &extras);

/// Writes into `buf` the reply datagram for mark `id`: the `extras` in
/// their order, then the reply (type 20, seq `id`), each message at a
/// multiple of 4 and with nlmsg_pid `self`. Returns the datagram's length,
/// or 0 when it does not fit `cap`.
size_t build_mark_reply(uint8_t *buf, size_t cap, uint32_t id,
                        const std::vector<ReplyExtra> &extras, uint32_t self);
