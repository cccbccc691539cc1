// evgen: the bytes of the frames the board sends.
//
// Event frame (all multi-byte fields big-endian):
//
//   0            6            12     14                     48
//  +------------+------------+------+----------------------+
//  | dst (bcast)| src        | type | filler, not read     |
//  +------------+------------+------+----------------------+
//   48 + 8k, k = 0..7         112
//  +-------------+-------------+------------------------+----------+
//  | size k (32) | packets k   | ... event area: words  | 0..3 odd |
//  +-------------+-------------+------------------------+----------+
//
// Event word:                       Timestamp record, two words:
//   31 30 29  27 26     19 18     0    31 30 29               0
//  +-----+------+---------+--------+  +-----+------------------+
//  |type | q    | length  | t 18..0|  | 00  |  t 61..32        |
//  +-----+------+---------+--------+  +-----+------------------+
//  type 01 store, 10 remove, 11 drop   31          19 18       0
//                                     +-------------+----------+
//                                     |  t 31..19   | t 18..0  |
//                                     +-------------+----------+
// The second record word carries the clock's low 19 bits too (a decoder
// ignores them); the bytes left over behind the last whole word are filled
// with 0x5A so that a decoder reading them shows it.
#pragma once

#include <cstdint>
#include <random>

#include "tools/evgen/board_model.hpp"

namespace evgen {

inline constexpr unsigned kSnapshotOffset = 48;
inline constexpr unsigned kEventAreaOffset = 112;
inline constexpr unsigned kMinFrameSize = 112;
inline constexpr unsigned kMaxFrameSize = 1514;
inline constexpr uint16_t kForeignEtherType = 0x0800;

/// Event-area words of a frame of `wire_len` bytes (at least 112).
inline unsigned frame_words(unsigned wire_len) { return (wire_len - kEventAreaOffset) / 4; }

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

/// Writes an IPv4/UDP frame of `wire_len` bytes (EtherType 0x0800) with a
/// valid header checksum and a payload of bytes from `rng`; it holds no
/// events, but its payload would look like event words to a decoder that
/// does not check the EtherType.
void encode_foreign_frame(std::mt19937_64 &rng, unsigned wire_len, uint8_t *out);

}  // namespace evgen
