// sink_take under libFuzzer: arbitrary datagrams in a buffer of exactly
// their size, so that any read behind the received bytes trips ASan.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sink.hpp"

namespace {
void no_packet(void *, const pkt_descr &, uint64_t) {}
void no_mark(void *, uint32_t, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (size) memcpy(buf, data, size);
  SinkState s;
  SinkHooks hooks{nullptr, no_packet, no_mark};
  sink_take(s, buf, uint32_t(size), 1, hooks);
  // A walk takes at most one message per 16 bytes.
  const SinkStats &st = s.stats;
  if (st.descriptors + st.starts + st.marks + st.other > size / 16) abort();
  free(buf);
  return 0;
}
