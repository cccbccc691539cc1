// The board's queue-event frame: where each field lies and how an event
// word packs its fields. The decoder reads frames by these constants, the
// event generator writes them by the same constants; how either one
// interprets the events is its own. The layout is the board's and fixed:
// besides the decoder and evgen, the Wireshark dissector (wireshark/) and the
// captures of tests/quemon-golden read it.
//
// Event frame on Ethernet (multi-byte fields big-endian):
//
//   0            6            12       14                   48
//   +------------+------------+--------+--------------------+
//   | dst MAC    | src MAC    | EthTyp | filler, not read   |
//   +------------+------------+--------+--------------------+
//   48 + 8k, k = 0..7                  112
//   +-------------+----------------+---+-------------------------+----------+
//   | size k (32) | packets k (32) |...| event area: 32-bit words | 0..3 odd |
//   +-------------+----------------+---+-------------------------+----------+
//   event area: n = (end - 112) / 4 words, end = min(wire, captured length)
//
// Behind another link header (Linux cooked capture) the event frame keeps
// its layout from the EtherType on: every offset past 14 moves with the
// header's length.
//
// Event word:
//
//    31 30 29  27 26        19 18                    0
//   +-----+------+------------+-----------------------+
//   |type |queue |   length   |   time bits 18..0     |   type 01 S, 10 R, 11 D
//   +-----+------+------------+-----------------------+
//
// Timestamp record (type 00), two words:
//
//   word 1: | 00 | time bits 61..32 (30)                       |
//   word 2: | time bits 31..19 (13) | not read (19)            |
//
// The event's time is bits 61..19 of the latest record with the word's
// own bits 18..0.
#pragma once

#include <stdint.h>

namespace event_frame {

inline constexpr uint32_t kEtherTypeOffset = 12;
/// Where the event frame's own fields start counting on Ethernet.
inline constexpr uint32_t kEthernetHeaderBytes = 14;
inline constexpr uint32_t kSnapshotOffset = 48;
inline constexpr int kQueues = 8;
/// Snapshot entry k: queue k's size counter at +0, its packet count at +4.
inline constexpr uint32_t kSnapshotEntryBytes = 8;
inline constexpr uint32_t kEventAreaOffset = 112;
inline constexpr uint32_t kWordBytes = 4;

/// The type codes of bits 31..30.
enum Type : uint32_t { kStamp = 0, kStore = 1, kRemove = 2, kDrop = 3 };

inline constexpr uint32_t kTypeShift = 30;
inline constexpr uint32_t kTypeMask = 0xC0000000;
inline constexpr uint32_t kQueueShift = 27;
inline constexpr uint32_t kQueueMask = 0x7;  // after the shift
inline constexpr uint32_t kLengthShift = 19;
inline constexpr uint32_t kLengthMask = 0xFF;  // after the shift
inline constexpr uint32_t kEventTimeBits = 19;
inline constexpr uint32_t kEventTimeMask = 0x0007FFFF;
/// Record word 1: time bits 61..32.
inline constexpr uint32_t kStampHighMask = 0x3FFFFFFF;
/// Record word 2: time bits 31..19, in place.
inline constexpr uint32_t kStampLowMask = 0xFFF80000;
/// The event time has 62 bits.
inline constexpr uint64_t kTimeMask = (uint64_t{1} << 62) - 1;

/// The event word of a store, remove or drop: each field is cut to its
/// width (queue 3 bits, length 8, time 19).
constexpr uint32_t event_word(Type type, uint32_t queue, uint32_t length, uint64_t time) {
  return static_cast<uint32_t>(type) << kTypeShift | (queue & kQueueMask) << kQueueShift |
         (length & kLengthMask) << kLengthShift | (static_cast<uint32_t>(time) & kEventTimeMask);
}

/// The two words of the timestamp record of `time`. The second carries the
/// time's low 19 bits too; a decoder does not read them.
constexpr uint32_t stamp_first_word(uint64_t time) {
  return static_cast<uint32_t>(time >> 32) & kStampHighMask;
}
constexpr uint32_t stamp_second_word(uint64_t time) {
  return static_cast<uint32_t>(time);
}

}  // namespace event_frame
