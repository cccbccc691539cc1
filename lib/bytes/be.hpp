// Big-endian loads and stores of 16- and 32-bit fields at any alignment:
// the byte order of every frame and header field our programs read and
// write. Each reads or writes exactly the field's bytes at p. Static, so that
// no object module that uses them (such as the delivered wireform.o) carries
// them as symbols of its own.
#pragma once

#include <stdint.h>
#include <string.h>

static inline uint16_t load_be16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}

static inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

/// Stores the low 16 bits of v.
static inline void store_be16(uint8_t *p, uint32_t v) {
  const uint16_t be = __builtin_bswap16(static_cast<uint16_t>(v));
  memcpy(p, &be, sizeof be);
}

static inline void store_be32(uint8_t *p, uint32_t v) {
  const uint32_t be = __builtin_bswap32(v);
  memcpy(p, &be, sizeof be);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the loads and stores above swap bytes: they are written for a little-endian host");
