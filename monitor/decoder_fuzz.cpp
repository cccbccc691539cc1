// libFuzzer target: the decoder on arbitrary frames with arbitrary
// captured and wire lengths. The frame sits in a buffer of exactly its
// captured length so that AddressSanitizer flags any read beyond it.
//
// Input: | flags (1) | caplen (2, BE) | wire len (2, BE) | frame bytes ... |
//   flags bit 0: very verbose; bit 1: look for the frame's own EtherType,
//   so that most inputs get past the EtherType check.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "monitor/decoder.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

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
  cap_ethertype = (flags & 2) != 0 && caplen >= 14
                      ? static_cast<uint16_t>(frame[12] << 8 | frame[13])
                      : kDefaultEthertype;
  decodeFrame(frame.get(), caplen, len);
  out_flush();
  return 0;
}
