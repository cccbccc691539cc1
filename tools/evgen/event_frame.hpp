// evgen: the bytes of the frames the board sends, laid out by
// lib/event-frame/event_frame_layout.hpp (the frame's diagram is there).
// evgen fills the filler bytes 14..47 with the frame's sequence number and
// a pattern, gives the second record word the clock's low 19 bits too (a
// decoder ignores them), and fills the bytes left over behind the last
// whole word with 0x5A so that a decoder reading them shows it.
#pragma once

#include <cstdint>
#include <random>

#include "lib/event-frame/event_frame_layout.hpp"
#include "tools/evgen/board_model.hpp"

namespace evgen {

inline constexpr unsigned kSnapshotOffset = event_frame::kSnapshotOffset;
inline constexpr unsigned kEventAreaOffset = event_frame::kEventAreaOffset;
inline constexpr unsigned kMinFrameSize = event_frame::kEventAreaOffset;
inline constexpr unsigned kMaxFrameSize = 1514;
inline constexpr uint16_t kForeignEtherType = 0x0800;

/// Event-area words of a frame of `wire_len` bytes (at least 112).
inline unsigned frame_words(unsigned wire_len) {
  return (wire_len - kEventAreaOffset) / 4;
}

/// The 32-bit word of a store, remove or drop item.
uint32_t event_word(const BoardItem &item);

/// First and second word of the timestamp record for `time`.
uint32_t stamp_first_word(uint64_t time);
uint32_t stamp_second_word(uint64_t time);

/// Writes the event frame of `content` into `out`, `wire_len` bytes
/// (112..1514). `content` must fill exactly frame_words(wire_len) words;
/// `sequence` goes into the filler so frames differ there too.
void encode_event_frame(const FrameContent &content, uint16_t ethertype, uint64_t sequence,
                        unsigned wire_len, uint8_t *out);

/// Writes an IPv4/UDP frame of `wire_len` bytes (EtherType 0x0800) with
/// build_packet's headers (10.222.2.1:40000 to the broadcast 10.222.2.255:9999,
/// the process's running IPv4 identification, a valid header checksum) and a
/// payload of bytes from `rng`; it holds no events, but its payload would
/// look like event words to a decoder that does not check the EtherType.
void encode_foreign_frame(std::mt19937_64 &rng, unsigned wire_len, uint8_t *out);

}  // namespace evgen
