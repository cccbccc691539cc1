// build_packet: Ethernet, IPv4 and UDP headers from a packet descriptor.
//
// The 42 bytes written, by offset into the buffer:
//
//   Ethernet  0          6          12     14
//            +----------+----------+------+
//            | dst_mac  | src_mac  |0x0800|
//            +----------+----------+------+
//   IPv4     14   15   16     18     20     22   23   24     26       30       34
//            +----+----+------+------+------+----+----+------+--------+--------+
//            |0x45| 0  |totlen|ident | 0    | 64 | 17 |cksum |src_ip  |dst_ip  |
//            +----+----+------+------+------+----+----+------+--------+--------+
//   UDP      34     36     38     40     42
//            +------+------+------+------+
//            |sport |dport |length| 0    |
//            +------+------+------+------+
//
//   totlen = 28 + payload_len, length = 8 + payload_len (low 16 bits);
//   ident = the running IPv4 identification; flags, fragment offset, type
//   of service and the UDP checksum are 0.
//
// Multi-byte header fields are big-endian, except the IPv4 header
// checksum, which is stored exactly as ip_checksum returns it.
#include "wireform/wireform.hpp"

#include <string.h>

#include "lib/bytes/be.hpp"

namespace {

constexpr uint32_t kEthOffset = 0;
constexpr uint32_t kIpOffset = 14;
constexpr uint32_t kUdpOffset = 34;

/// The identification of the next packet built. Constant-initialised, so
/// it is 1 before any code of the process runs.
uint16_t ip_id = 1;

}  // namespace

int build_packet(const pkt_descr *descr, uint8_t *buf, uint32_t len) {
  // All three headers or none: a buffer with room for the UDP header but
  // not for the layers before it (8-13, 22-33 bytes) is refused too.
  if (descr == nullptr || buf == nullptr || len < kWireformHeaderBytes) return -1;

  uint8_t *udp = buf + kUdpOffset;
  store_be16(udp + 0, descr->src_port);
  store_be16(udp + 2, descr->dst_port);
  store_be16(udp + 4, descr->payload_len + 8);  // low 16 bits on overflow
  store_be16(udp + 6, 0);                       // no UDP checksum

  uint8_t *ip = buf + kIpOffset;
  ip[0] = 0x45;                                 // version 4, five 32-bit words
  ip[1] = 0;                                    // type of service
  store_be16(ip + 2, descr->payload_len + 28);  // low 16 bits on overflow
  store_be16(ip + 4, ip_id);
  ++ip_id;                 // 16-bit: 65535 wraps to 0
  store_be16(ip + 6, 0);   // no flags, fragment offset 0
  ip[8] = 64;              // time to live
  ip[9] = 17;              // UDP
  store_be16(ip + 10, 0);  // zero while the checksum is taken
  store_be32(ip + 12, descr->src_ip);
  store_be32(ip + 16, descr->dst_ip);

  // Every other IPv4 field is in place: the sum covers the final header.
  uint16_t checksum = ip_checksum(ip);
  memcpy(ip + 10, &checksum, 2);  // host order, as returned

  uint8_t *eth = buf + kEthOffset;
  memcpy(eth + 0, descr->dst_mac, 6);
  memcpy(eth + 6, descr->src_mac, 6);
  eth[12] = 0x08;  // EtherType IPv4
  eth[13] = 0x00;

  return static_cast<int>(kWireformHeaderBytes);
}
