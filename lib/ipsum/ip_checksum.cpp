// The Internet checksum, RFC 1071.
#include "lib/ipsum/ip_checksum.hpp"

#include <string.h>

uint16_t inet_checksum(const void *data, size_t len) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // 64 bits of accumulator cannot overflow for any buffer that fits in
  // memory one word at a time; the carries are folded back at the end.
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 2 <= len; i += 2) {
    uint16_t word;
    memcpy(&word, bytes + i, 2);  // as it lies in memory, any alignment
    sum += word;
  }
  if (i < len) {
    // The odd byte is the first byte of a word whose second byte is 0.
    uint16_t word = 0;
    memcpy(&word, bytes + i, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t ip_checksum(const void *ip_header) {
  unsigned words = *static_cast<const uint8_t *>(ip_header) & 0x0F;
  if (words < 5) words = 5;
  return inet_checksum(ip_header, words * 4u);
}
