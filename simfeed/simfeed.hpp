// simfeed: the packet descriptor and the paced sender that hands
// descriptors to a packet-level simulator over netlink.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// One simulated UDP packet, as the simulator receives it: a plain memory
/// image of 44 bytes, integers in host order, MAC addresses in wire order.
///
///   0 src_ip   4 dst_ip   8 src_port  10 dst_port  12 src_mac[6]
///  18 dst_mac[6]  24 departure_time (u64)  32 first_pkt  36 payload_len
///  40 reserved                                               (44 bytes)
///
/// The 64-bit field lies naturally aligned at 24, but natural alignment
/// would round the size up to 48 on 64-bit hosts; packing to 4 keeps 44.
#pragma pack(push, 4)
struct pkt_descr {
  uint32_t src_ip;          ///< a.b.c.d as a<<24 | b<<16 | c<<8 | d
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t src_mac[6];       ///< first byte on the wire first
  uint8_t dst_mac[6];
  uint64_t departure_time;  ///< ns: absolute if first_pkt, else the gap
  uint32_t first_pkt;       ///< 1 on a run's first descriptor, else 0
  uint32_t payload_len;     ///< UDP payload bytes, headers not counted
  uint32_t reserved;        ///< always 0
};
#pragma pack(pop)

static_assert(sizeof(pkt_descr) == 44, "pkt_descr is 44 bytes on every host");
static_assert(offsetof(pkt_descr, src_ip) == 0);
static_assert(offsetof(pkt_descr, dst_ip) == 4);
static_assert(offsetof(pkt_descr, src_port) == 8);
static_assert(offsetof(pkt_descr, dst_port) == 10);
static_assert(offsetof(pkt_descr, src_mac) == 12);
static_assert(offsetof(pkt_descr, dst_mac) == 18);
static_assert(offsetof(pkt_descr, departure_time) == 24);
static_assert(offsetof(pkt_descr, first_pkt) == 32);
static_assert(offsetof(pkt_descr, payload_len) == 36);
static_assert(offsetof(pkt_descr, reserved) == 40);

/// Netlink message types between the sender and the simulator.
enum : uint16_t {
  MSG_PKT_DESCR = 17,   ///< sender to simulator: one pkt_descr
  MSG_SIM_START = 18,   ///< sender to simulator: start_sec, start_nsec
  MSG_MARK = 19,        ///< sender to simulator: header only, seq = mark id
  MSG_MARK_REPLY = 20,  ///< simulator to sender: seq = id of the mark answered
};

/// Set to 1 at program start, for the program that links the sender;
/// the sender itself neither reads nor writes it.
extern int burst_id;

// The sender's members are classes of the program that links it, declared
// in that program's sim_link.hpp (found through the include path). A
// program that only needs the descriptor, such as one that builds packet
// headers, can include this header without having one.
#if __has_include("sim_link.hpp")
#include <utility>

#include "sim_link.hpp"

/// Progress of one run, kept by go() and advanced by send_burst.
struct send_state {
  uint32_t pkts_sent;   ///< descriptors sent so far in this run
  uint64_t tx_time_ns;  ///< from the start instant: next (before the first
                        ///< send) or latest simulated transmit time
};

/// Feeds a packet-level simulator with the descriptors of one flow per
/// run, in bursts of at most 100, each burst after the first preceded by
/// a mark whose reply is awaited one burst later. Progress and error lines
/// go to standard output. One thread at a time.
class Simfeed {
 public:
  /// Keeps `args` by reference, makes the socket object with the process
  /// id and the 4096-byte control message. An exception from making the
  /// control message passes on, the socket object destroyed.
  explicit Simfeed(Args &args);

  /// Initialises the socket; hands back NetLink::init's result unchanged.
  decltype(std::declval<NetLink &>().init()) init();

  /// Sends the start message (type 18) with the wall clock's seconds and
  /// microseconds x 1000, whether or not the send succeeds, and returns
  /// that instant in nanoseconds since the epoch.
  uint64_t send_sim_start();

  /// Sends the next mark (type 19, flags 0, seq = the new id) as a bare
  /// header. Returns the id, or -1 if the send failed (the id is used up
  /// either way).
  int mark_pkts();

  /// Receives one datagram and walks its messages: 1 when it holds the
  /// reply (type 20) to mark `id`; 0 on a receive failure ("ERROR
  /// RECEIVING"), a done message (type 3) before the reply, a malformed
  /// message or no such reply. Prints "ERROR" for every error message
  /// (type 2) passed on the way. Never reads behind the received count.
  int wait_for_mark(unsigned int id);

  /// Sends min(limit, total - pkts_sent) descriptors, drawing a length for
  /// each and a gap for each but a run's first, and advances `st`. Returns
  /// 1 when `total` has been reached or nothing was to be sent, else 0.
  int send_burst(NetLinkMsg &msg, pkt_descr *descr, send_state &st, unsigned int limit,
                 unsigned long long (*gap_fn)(), unsigned int (*len_fn)(), unsigned int total);

  /// One run: start message, num_pkts descriptors paced by marks, the
  /// completion line, then a sleep until the wall clock reaches the last
  /// descriptor's simulated transmit time -- in full, also beyond the
  /// 2^32 microseconds that one usleep can count.
  void go();

 private:
  Args &run_args;
  NetLink link;
  NetLinkMsg ctl_msg;
  uint32_t last_mark_id;
};
#endif
