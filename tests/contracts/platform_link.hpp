// What a program of the platform declares when it links the delivered
// simfeed.o and wireform.o: written out here on purpose instead of taken
// from simfeed/simfeed.hpp or lib/netlink/sim_link.hpp, so that a change of
// a name or a layout in those headers shows up as a mismatch with a program
// that was built without them.
//
// The sender's own types (Simfeed, send_state, pkt_descr) appear under the
// names and member orders that other builds rely on; the link classes and
// Args are the linking program's, here implemented by recording_link.cpp.
#pragma once

#include <linux/netlink.h>
#include <stdint.h>

// -- the descriptor record ---------------------------------------------------
//
//   0 src_ip   4 dst_ip   8 src_port  10 dst_port  12 src_mac[6]
//  18 dst_mac[6]  24 departure_time  32 first_pkt  36 payload_len  40 reserved
#pragma pack(push, 4)
struct pkt_descr {
  uint32_t src_ip;
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint64_t departure_time;
  uint32_t first_pkt;
  uint32_t payload_len;
  uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(pkt_descr) == 44);

enum : uint16_t {
  kMsgPktDescr = 17,
  kMsgSimStart = 18,
  kMsgMark = 19,
  kMsgMarkReply = 20,
};

// -- the link classes ----------------------------------------------------------
//
// The delivered object holds a NetLink and a NetLinkMsg by value inside
// Simfeed and was compiled with header() and payload() inline: it reads the
// message buffer's address from the first word of a NetLinkMsg. So these
// classes keep that shape (buffer pointer first) and the sizes the object
// was built with; contracts_simfeed_link_test checks that the object writes
// nothing outside the Simfeed it is given and nothing over the link's tail.

class NetLinkMsg {
 public:
  explicit NetLinkMsg(int payload_size);
  ~NetLinkMsg();
  NetLinkMsg(const NetLinkMsg &) = delete;
  NetLinkMsg &operator=(const NetLinkMsg &) = delete;

  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf_); }
  void *payload() { return buf_ + NLMSG_HDRLEN; }
  void setLength(int payload_len);

  uint32_t room() const { return payload_room_; }
  uint32_t length() const { return payload_len_; }

 private:
  unsigned char *buf_;
  uint32_t payload_room_;
  uint32_t payload_len_;
};

class NetLink {
 public:
  explicit NetLink(int port_id);
  ~NetLink();
  NetLink(const NetLink &) = delete;
  NetLink &operator=(const NetLink &) = delete;

  int init();
  int send(NetLinkMsg &msg, int flags);
  bool send_custom_hdr(NetLinkMsg &msg, int flags);
  long receive(NetLinkMsg &msg, long flags, long reserved);

  /// False once something other than this class wrote over its last word.
  bool intact() const;

 private:
  [[maybe_unused]] uint32_t port_id_;  // room the sender's layout expects
  [[maybe_unused]] uint32_t spare_[4];
  uint32_t guard_;  ///< the last word: written by the constructor only
};

/// The run arguments, first the members the sender reads, in the order
/// other builds lay them out.
struct Args {
  uint32_t src_ip;
  uint32_t dst_ip;
  uint8_t dst_mac[6];
  uint16_t dst_port;
  uint16_t src_port;
  uint32_t payload_len;
  uint32_t num_pkts;
  unsigned long long (*gap_fn)();
  unsigned int (*len_fn)();
};

unsigned long long get_now_ns();

// -- the sender ----------------------------------------------------------------

struct send_state {
  uint32_t pkts_sent;
  uint64_t tx_time_ns;
};

class Simfeed {
 public:
  explicit Simfeed(Args &args);
  int init();
  uint64_t send_sim_start();
  int mark_pkts();
  int wait_for_mark(unsigned int id);
  int send_burst(NetLinkMsg &msg, pkt_descr *descr, send_state &st, unsigned int limit,
                 unsigned long long (*gap_fn)(), unsigned int (*len_fn)(), unsigned int total);
  void go();

 private:
  Args &run_args;
  NetLink link;
  NetLinkMsg ctl_msg;
  uint32_t last_mark_id;
};

extern "C" {
extern int burst_id;
int build_packet(const pkt_descr *descr, uint8_t *buf, uint32_t len);
uint16_t ip_checksum(const void *ip_header);
}
