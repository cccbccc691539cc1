// Event frames and foreign frames as bytes on the wire.
#include "tools/evgen/event_frame.hpp"

#include <cstring>

#include "lib/ipsum/ip_checksum.hpp"

namespace evgen {
namespace {

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kBoardAddress[6] = {0x02, 0xde, 0x02, 0x00, 0x00, 0x01};

void put_ethernet(uint8_t *out, uint16_t ethertype) {
  std::memcpy(out, kBroadcast, 6);
  std::memcpy(out + 6, kBoardAddress, 6);
  put_be16(out + 12, ethertype);
}

}  // namespace

uint32_t event_word(const BoardItem &item) {
  return uint32_t(item.kind) << 30 | uint32_t(item.queue & 7) << 27 | uint32_t(item.len) << 19 |
         uint32_t(item.time & 0x7FFFF);
}

uint32_t stamp_first_word(uint64_t time) { return uint32_t(time >> 32) & 0x3FFFFFFF; }

uint32_t stamp_second_word(uint64_t time) { return uint32_t(time); }

void encode_event_frame(const FrameContent &content, uint16_t ethertype, uint64_t sequence,
                        unsigned wire_len, uint8_t *out) {
  put_ethernet(out, ethertype);
  // Filler the decoder never reads: the frame's sequence number, then a
  // pattern that is no snapshot.
  for (unsigned i = 14; i < kSnapshotOffset; ++i) out[i] = uint8_t(0xC3 ^ i);
  put_be32(out + 14, uint32_t(sequence >> 32));
  put_be32(out + 18, uint32_t(sequence));

  for (int k = 0; k < kQueues; ++k) {
    put_be32(out + kSnapshotOffset + 8 * k, content.snapshot[k].size);
    put_be32(out + kSnapshotOffset + 8 * k + 4, content.snapshot[k].packets);
  }

  uint8_t *word = out + kEventAreaOffset;
  for (const BoardItem &item : content.items) {
    if (item.kind == ItemKind::Stamp) {
      put_be32(word, stamp_first_word(item.time));
      put_be32(word + 4, stamp_second_word(item.time));
      word += 8;
    } else {
      put_be32(word, event_word(item));
      word += 4;
    }
  }
  std::memset(word, 0x5A, out + wire_len - word);
}

void encode_foreign_frame(std::mt19937_64 &rng, unsigned wire_len, uint8_t *out) {
  put_ethernet(out, kForeignEtherType);
  //  IPv4 header at 14 (20 bytes), UDP header at 34 (8 bytes), payload at 42.
  uint8_t *ip = out + 14;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  put_be16(ip + 2, uint16_t(wire_len - 14));
  ip[8] = 64;  // time to live
  ip[9] = 17;  // UDP
  const uint8_t source[4] = {10, 222, 2, 1}, destination[4] = {10, 222, 2, 255};
  std::memcpy(ip + 12, source, 4);
  std::memcpy(ip + 16, destination, 4);
  uint16_t sum = ip_checksum(ip);
  std::memcpy(ip + 10, &sum, 2);
  uint8_t *udp = ip + 20;
  put_be16(udp, 40000);
  put_be16(udp + 2, 9999);
  put_be16(udp + 4, uint16_t(wire_len - 34));  // UDP checksum 0: not computed
  for (unsigned i = 42; i < wire_len; i += 8) {
    uint64_t r = rng();
    for (unsigned b = 0; b < 8 && i + b < wire_len; ++b) out[i + b] = uint8_t(r >> (8 * b));
  }
}

}  // namespace evgen
