// libFuzzer target: the decoder on arbitrary frames with arbitrary
// captured and wire lengths. The frame sits in a buffer of exactly its
// captured length so that AddressSanitizer flags any read beyond it.
//
// Input: | flags (1) | caplen (2, BE) | wire len (2, BE) | frame bytes ... |
//   flags bit 0: very verbose; bit 1: look for the frame's own EtherType,
//   so that most inputs get past the EtherType check; bits 2-3: the link
//   layout (Ethernet, Linux cooked v1, v2); bit 4: the record output
//   (decode_frame_events) instead of the lines.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "monitor/decoder.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

// Where the record sink adds every field it is given.
uint64_t event_field_sum = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int sink = open("/dev/null", O_WRONLY);
  out.fd = sink;
  err_fd = sink;
  if (size < 5) {
    return 0;
  }
  const uint8_t flags = data[0];
  const uint32_t want_caplen = static_cast<uint32_t>(data[1]) << 8 | data[2];
  const uint32_t len = static_cast<uint32_t>(data[3]) << 8 | data[4];
  data += 5;
  size -= 5;
  const uint32_t caplen = want_caplen < size ? want_caplen : static_cast<uint32_t>(size);

  std::unique_ptr<uint8_t[]> frame(new uint8_t[caplen == 0 ? 1 : caplen]);
  memcpy(frame.get(), data, caplen);
  very_verbose = (flags & 1) != 0;
  constexpr LinkLayout kLayouts[4] = {kEthernetLayout, kLinuxCookedLayout, kLinuxCooked2Layout,
                                      kEthernetLayout};
  link_layout = kLayouts[(flags >> 2) & 3];
  const uint32_t at = link_layout.ethertype_offset;
  cap_ethertype = (flags & 2) != 0 && caplen >= at + 2
                      ? static_cast<uint16_t>(frame[at] << 8 | frame[at + 1])
                      : kDefaultEthertype;
  if ((flags & 16) != 0) {
    // The sink reads every field, so that the sanitizers see them.
    decode_frame_events(
        frame.get(), caplen, len,
        [](const QueueEvent &e, void *) {
          event_field_sum += static_cast<uint64_t>(e.type) + e.queue + e.length + e.time + e.early +
                             e.packets + e.size;
        },
        nullptr);
  } else {
    decode_frame(frame.get(), caplen, len);
  }
  out_flush();
  return 0;
}
