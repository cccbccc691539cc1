// anl_plothpool: the two-word header of an empty pool.
#include "allocator/ploth.hpp"

#include <string.h>

namespace {
constexpr uint32_t kHeaderBytes = 8;
}

void anl_plothpool(void *pool, uint32_t size) {
  // Below 8 bytes, size - 8 would wrap to nearly 2^32 and the header
  // itself would not fit: leave such a block alone.
  if (pool == nullptr || size < kHeaderBytes) return;

  const uint32_t head_word = 0;
  const uint32_t body_bytes = size - kHeaderBytes;
  // The block may have any alignment; copy the words in byte by byte.
  uint8_t *header = static_cast<uint8_t *>(pool);
  memcpy(header + 0, &head_word, 4);
  memcpy(header + 4, &body_bytes, 4);
}
