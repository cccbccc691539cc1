// Test event frames, built byte by byte from the frame's layout
// (lib/event-frame), and their Linux cooked forms: one builder for every
// C++ test that hands quemon's decoder a frame, in memory or in a capture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace testkit {

/// One queue's counters in a frame's snapshot.
struct QueueCounters {
  uint32_t size;
  uint32_t packets;
};
/// The snapshot of the eight queues, queue k at index k.
using FrameSnapshot = std::array<QueueCounters, 8>;

/// A snapshot with every queue at zero but `queue`.
FrameSnapshot one_queue(unsigned queue, uint32_t size, uint32_t packets);

/// What fills the bytes that carry no field of ours.
enum class FrameFill {
  /// Addresses 0xA0..0xAB, filler and tail 0xEE: a dump shows which bytes
  /// were read, and a wrong offset reads a value no field has.
  kMarked,
  /// Everything zero but the fields.
  kZeros,
};

/// An Ethernet event frame: addresses, EtherType, filler up to the
/// snapshot, the snapshot, the words (big-endian) from byte 112, then
/// `tail` bytes after the last word.
std::vector<uint8_t> event_frame(const std::vector<uint32_t> &words,
                                 const FrameSnapshot &snapshot = {}, uint16_t ethertype = 0x9999,
                                 size_t tail = 0, FrameFill fill = FrameFill::kMarked);

/// The Ethernet frame's bytes from the EtherType on behind a Linux cooked
/// header as the kernel writes one for a frame that arrived on an Ethernet
/// interface (index 7 for v2): version 1, 16 bytes with the protocol at 14;
/// version 2, 20 bytes with the protocol at 0. The link-layer address is
/// the frame's source. Throws std::invalid_argument for a frame shorter
/// than its Ethernet header or another version.
std::vector<uint8_t> cooked_frame(const std::vector<uint8_t> &ethernet, int version);

/// How many bytes longer the cooked form of version is than the Ethernet
/// frame: its header in place of the 14 bytes of addresses and EtherType.
size_t cooked_growth(int version);

}  // namespace testkit
