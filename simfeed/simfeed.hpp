// simfeed: the packet descriptor and the paced sender that hands
// descriptors to a packet-level simulator over netlink. A C program that
// includes this header sees the descriptor, the message types and burst_id.
#pragma once

#include "simfeed/pkt_descr.hpp"

#ifdef __cplusplus
extern "C" {
#endif
/// Set to 1 at program start, for the program that links the sender;
/// the sender itself neither reads nor writes it.
extern int burst_id;
#ifdef __cplusplus
}

// The sender's members are classes of the program that links it, declared
// in that program's sim_link.hpp (found through the include path). A
// program that needs only the descriptor includes simfeed/pkt_descr.hpp.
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
#endif  // __cplusplus
