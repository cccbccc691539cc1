/*
 * Reads big-endian queue counters and event words straight from a captured frame, using the link
 * layout to find them. Both functions bound their reads by the smaller of the wire and captured
 * lengths, and neither keeps state between calls.
 */
#include "tools/quemon-slices/frame_snapshot.hpp"

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"

bool frame_snapshot(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                    uint16_t ethertype, DelaySnapshot *out) {
  using namespace event_frame;
  if (caplen < layout.ethertype_offset + 2) return false;
  if (load_be16(bytes + layout.ethertype_offset) != ethertype) return false;
  // The decoder's bound: the event area begins within both lengths.
  const uint32_t end = len < caplen ? len : caplen;
  // The layout constants assume an Ethernet header; a payload that starts at 16 instead of 14
  // moves every offset by 2.
  const uint32_t shift = layout.payload_offset - kEthernetHeaderBytes;
  if (end < kEventAreaOffset + shift) return false;
  const uint8_t *snapshot = bytes + kSnapshotOffset + shift;
  for (int k = 0; k < kQueues; ++k) {
    out->size[k] = load_be32(snapshot + kSnapshotEntryBytes * k);
    out->packets[k] = load_be32(snapshot + kSnapshotEntryBytes * k + 4);
  }
  return true;
}

uint32_t frame_events_before_record(const uint8_t *bytes, uint32_t caplen, uint32_t len,
                                    const LinkLayout &layout) {
  using namespace event_frame;
  const uint32_t end = len < caplen ? len : caplen;
  const uint32_t area = kEventAreaOffset + (layout.payload_offset - kEthernetHeaderBytes);
  if (end < area) return 0;
  const uint32_t words = (end - area) / kWordBytes;
  uint32_t events = 0;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t word = load_be32(bytes + area + kWordBytes * i);
    // A stamp in the last whole word lacks its second word, so it is not counted as an event and
    // not taken as a record either.
    if ((word & kTypeMask) >> kTypeShift != kStamp) {
      ++events;
    } else if (i + 1 < words) {
      break;  // a whole record: the time is known again from here
    }
  }
  return events;
}
