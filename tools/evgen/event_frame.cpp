// Event frames and foreign frames as bytes on the wire.
#include "tools/evgen/event_frame.hpp"

#include <cstring>

#include "lib/bytes/be.hpp"
#include "wireform/wireform.hpp"

namespace evgen {
namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Source address of both frame kinds. The veth test in evgen_cli_test.cpp matches its first two
// bytes to tell foreign frames from the kernel's own IPv4 frames.
constexpr uint8_t kBoardAddress[6] = {0x02, 0xde, 0x02, 0x00, 0x00, 0x01};

void put_ethernet(uint8_t *out, uint16_t ethertype) {
  std::memcpy(out, kBroadcast, 6);
  std::memcpy(out + 6, kBoardAddress, 6);
  store_be16(out + 12, ethertype);
}

}  // namespace

uint32_t event_word(const BoardItem &item) {
  return event_frame::event_word(event_frame::Type(item.kind), item.queue, item.len, item.time);
}

uint32_t stamp_first_word(uint64_t time) {
  return event_frame::stamp_first_word(time);
}

uint32_t stamp_second_word(uint64_t time) {
  return event_frame::stamp_second_word(time);
}

void encode_event_frame(const FrameContent &content, uint16_t ethertype, uint64_t sequence,
                        unsigned wire_len, uint8_t *out) {
  put_ethernet(out, ethertype);
  // Filler the decoder never reads: the frame's sequence number, then a
  // pattern that is no snapshot.
  for (unsigned i = 14; i < kSnapshotOffset; ++i) out[i] = uint8_t(0xC3 ^ i);
  // Must follow the pattern loop, which covers these bytes too. High half first makes bytes 14..21
  // one big-endian 64-bit number.
  store_be32(out + 14, uint32_t(sequence >> 32));
  store_be32(out + 18, uint32_t(sequence));

  for (int k = 0; k < kQueues; ++k) {
    store_be32(out + kSnapshotOffset + 8 * k, content.snapshot[k].size);
    store_be32(out + kSnapshotOffset + 8 * k + 4, content.snapshot[k].packets);
  }

  // Moves on by the same count as item_words, so after the loop it stands just behind the last
  // whole word.
  uint8_t *word = out + kEventAreaOffset;
  for (const BoardItem &item : content.items) {
    if (item.kind == ItemKind::kStamp) {
      store_be32(word, stamp_first_word(item.time));
      store_be32(word + 4, stamp_second_word(item.time));
      word += 8;
    } else {
      store_be32(word, event_word(item));
      word += 4;
    }
  }
  // Fills the 0 to 3 bytes left over: 1514 bytes leave 1402 behind the snapshot, which is 350
  // words and 2 bytes. More items than frame_words(wire_len) would make this length negative.
  std::memset(word, 0x5A, out + wire_len - word);
}

void encode_foreign_frame(std::mt19937_64 &rng, unsigned wire_len, uint8_t *out) {
  pkt_descr d{};
  d.src_ip = 0x0ADE0201;  // 10.222.2.1
  d.dst_ip = 0x0ADE02FF;  // 10.222.2.255
  d.src_port = 40000;
  d.dst_port = 9999;
  std::memcpy(d.src_mac, kBoardAddress, 6);
  std::memcpy(d.dst_mac, kBroadcast, 6);
  d.payload_len = wire_len - kWireformHeaderBytes;
  build_packet(&d, out, wire_len);
  // One draw gives 8 payload bytes, low byte first, and the inner bound cuts the last draw short:
  // 358 payload bytes take 45 draws, the last for 6 bytes.
  for (unsigned i = kWireformHeaderBytes; i < wire_len; i += 8) {
    uint64_t r = rng();
    for (unsigned b = 0; b < 8 && i + b < wire_len; ++b) out[i + b] = uint8_t(r >> (8 * b));
  }
}

}  // namespace evgen
