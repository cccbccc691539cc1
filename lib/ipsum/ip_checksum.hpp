// ipsum: the Internet checksum (RFC 1071) for our tests and tools.
//
// wireform's build_packet leaves the IPv4 header checksum to the
// program that links it; this library is the checksum our own programs
// link in.
#pragma once

#include <stddef.h>
#include <stdint.h>

/// The Internet checksum of `len` bytes at `data`: the ones' complement of
/// the ones' complement sum of the bytes taken as 16-bit words as they lie
/// in memory (an odd last byte is padded with a zero byte behind it).
/// Stored in host byte order over a zero checksum field, the result makes
/// the data sum to 0xFFFF, on hosts of either byte order. Reads only.
uint16_t inet_checksum(const void *data, size_t len);

extern "C" {

/// The checksum of the IPv4 header at `ip_header`, whose length in 32-bit
/// words is the low nibble of its first byte (a nibble below 5, which no
/// valid header has, counts as the minimal 5 words, i.e. 20 bytes). The
/// header is only read; store the result unchanged in its checksum field,
/// which must be 0 while the sum is taken.
uint16_t ip_checksum(const void *ip_header);
}
