// ploth: prepares a caller's memory block as an empty pool. Includable
// from C and C++; anl_plothpool is a plain C name.
//
// Pool header, at the start of the block, in host byte order:
//
//   0            4            8
//   +------------+------------+-----------------------------+
//   | head_word  | body_bytes |  body: size - 8 bytes ...   |
//   +------------+------------+-----------------------------+
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Writes the header of an empty pool at the start of the `size`-byte
/// block at `pool`: `head_word` 0 at offset 0 and `body_bytes` = size - 8
/// at offset 4, both 32-bit host-order words. Nothing else is read or
/// written; the block stays the caller's.
///
/// A null `pool` or a `size` below 8 (no room for the header) is refused:
/// nothing is written. There is no result; the body's length is read back
/// from `body_bytes`.
void anl_plothpool(void *pool, uint32_t size);

#ifdef __cplusplus
}
#endif
