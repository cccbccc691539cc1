// The 44-byte descriptor of one packet and the netlink message types between
// the sender and the simulator. The layout is fixed: programs built apart
// from us (the simulator, simsink, callers of build_packet) read these
// bytes, and tests/contracts keeps the offsets. Plain C declarations, so that C programs (a
// simulator, a header builder's caller) include this header as it is;
// simfeed.hpp includes it for the sender.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>  // static_assert (C11)
#endif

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
typedef struct pkt_descr {
  uint32_t src_ip;  ///< a.b.c.d as a<<24 | b<<16 | c<<8 | d
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t src_mac[6];  ///< first byte on the wire first
  uint8_t dst_mac[6];
  uint64_t departure_time;  ///< ns: absolute if first_pkt, else the gap
  uint32_t first_pkt;       ///< 1 on a run's first descriptor, else 0
  uint32_t payload_len;     ///< UDP payload bytes, headers not counted
  uint32_t reserved;        ///< always 0
} pkt_descr;
#pragma pack(pop)

static_assert(sizeof(pkt_descr) == 44, "pkt_descr is 44 bytes on every host");
static_assert(offsetof(pkt_descr, src_ip) == 0, "src_ip at 0");
static_assert(offsetof(pkt_descr, dst_ip) == 4, "dst_ip at 4");
static_assert(offsetof(pkt_descr, src_port) == 8, "src_port at 8");
static_assert(offsetof(pkt_descr, dst_port) == 10, "dst_port at 10");
static_assert(offsetof(pkt_descr, src_mac) == 12, "src_mac at 12");
static_assert(offsetof(pkt_descr, dst_mac) == 18, "dst_mac at 18");
static_assert(offsetof(pkt_descr, departure_time) == 24, "departure_time at 24");
static_assert(offsetof(pkt_descr, first_pkt) == 32, "first_pkt at 32");
static_assert(offsetof(pkt_descr, payload_len) == 36, "payload_len at 36");
static_assert(offsetof(pkt_descr, reserved) == 40, "reserved at 40");

// Netlink message types between the sender and the simulator (nlmsg_type).
enum {
  MSG_PKT_DESCR = 17,   ///< sender to simulator: one pkt_descr
  MSG_SIM_START = 18,   ///< sender to simulator: start_sec, start_nsec
  MSG_MARK = 19,        ///< sender to simulator: header only, seq = mark id
  MSG_MARK_REPLY = 20,  ///< simulator to sender: seq = id of the mark answered
};
