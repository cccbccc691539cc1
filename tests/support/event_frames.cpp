/*
 * Builds Ethernet event frames in memory and rewrites them with a Linux cooked header. Field
 * positions come from the shared event frame layout, and multi-byte fields are stored big-endian.
 * cooked_growth() supplies the size difference and also checks the version for cooked_frame().
 */
#include "tests/support/event_frames.hpp"

#include <algorithm>
#include <stdexcept>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"

namespace testkit {

namespace {

constexpr uint8_t kFillerByte = 0xEE;
constexpr uint8_t kFirstAddressByte = 0xA0;
constexpr size_t kCookedHeaderBytes = 16;
constexpr size_t kCooked2HeaderBytes = 20;
constexpr uint16_t kArphrdEther = 1;
constexpr uint8_t kEtherAddressBytes = 6;
constexpr uint8_t kCooked2InterfaceIndex = 7;

}  // namespace

FrameSnapshot one_queue(unsigned queue, uint32_t size, uint32_t packets) {
  FrameSnapshot s{};
  // at() throws std::out_of_range for a queue of 8 or more.
  s.at(queue) = {size, packets};
  return s;
}

std::vector<uint8_t> event_frame(const std::vector<uint32_t> &words, const FrameSnapshot &snapshot,
                                 uint16_t ethertype, size_t tail, FrameFill fill) {
  using namespace event_frame;
  const bool marked = fill == FrameFill::kMarked;
  // The fill goes in first and the fields overwrite it, so whatever is not written later keeps the
  // filler. One word and a tail of 3 give 112 + 4 + 3 = 119 bytes.
  std::vector<uint8_t> f(kEventAreaOffset + kWordBytes * words.size() + tail,
                         marked ? kFillerByte : 0);
  for (size_t i = 0; i < kEtherTypeOffset; ++i) {
    f[i] = marked ? static_cast<uint8_t>(kFirstAddressByte + i) : 0;
  }
  store_be16(&f[kEtherTypeOffset], ethertype);
  for (size_t k = 0; k < snapshot.size(); ++k) {
    uint8_t *entry = &f[kSnapshotOffset + kSnapshotEntryBytes * k];
    store_be32(entry, snapshot[k].size);
    store_be32(entry + 4, snapshot[k].packets);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    store_be32(&f[kEventAreaOffset + kWordBytes * i], words[i]);
  }
  return f;
}

size_t cooked_growth(int version) {
  if (version != 1 && version != 2) {
    throw std::invalid_argument("Linux cooked headers have versions 1 and 2");
  }
  // The growth is 16 - 14 = 2 bytes for version 1 and 20 - 14 = 6 for version 2, so 119 bytes
  // become 121 or 125.
  return (version == 1 ? kCookedHeaderBytes : kCooked2HeaderBytes) -
         event_frame::kEthernetHeaderBytes;
}

//   v1: | packet type (2) | ARPHRD (2) | addr len (2) | addr (8) | protocol (2) |
//   v2: | protocol (2) | reserved (2) | if index (4) | ARPHRD (2) | packet type (1) |
//       | addr len (1) | addr (8) |
// Packet type 0 is "to us", the type of a frame that arrived.
std::vector<uint8_t> cooked_frame(const std::vector<uint8_t> &ethernet, int version) {
  // Called before anything is read, so a wrong version throws here.
  const size_t growth = cooked_growth(version);
  if (ethernet.size() < event_frame::kEthernetHeaderBytes) {
    throw std::invalid_argument("an Ethernet frame has at least its 14-byte header");
  }
  // The source address follows the 6-byte destination.
  const uint8_t *source = &ethernet[6];
  const uint8_t *protocol = &ethernet[event_frame::kEtherTypeOffset];
  // Starting from zeros sets packet type 0 and pads the 6-byte address to its 8-byte field.
  std::vector<uint8_t> c(event_frame::kEthernetHeaderBytes + growth, 0);
  if (version == 1) {
    store_be16(&c[2], kArphrdEther);
    store_be16(&c[4], kEtherAddressBytes);
    std::copy(source, source + kEtherAddressBytes, &c[6]);
    std::copy(protocol, protocol + 2, &c[14]);
  } else {
    std::copy(protocol, protocol + 2, &c[0]);
    store_be32(&c[4], kCooked2InterfaceIndex);
    store_be16(&c[8], kArphrdEther);
    c[11] = kEtherAddressBytes;
    std::copy(source, source + kEtherAddressBytes, &c[12]);
  }
  // The EtherType is already in the new header, so copying resumes after it.
  c.insert(c.end(), ethernet.begin() + event_frame::kEthernetHeaderBytes, ethernet.end());
  return c;
}

}  // namespace testkit
