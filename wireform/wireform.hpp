// wireform: Ethernet, IPv4 and UDP headers from a packet descriptor.
#pragma once

#include <stdint.h>

#include "simfeed/simfeed.hpp"

extern "C" {

/// Writes the 42 header bytes of the packet that `descr` describes at the
/// start of `buf` and returns 42, or returns -1 with nothing written when
/// `len` is below 42. Each successful call takes the next IPv4
/// identification (1, 2, 3, ... wrapping from 65535 to 0).
int build_packet(const pkt_descr *descr, uint8_t *buf, uint32_t len);

/// Supplied by the linking program: the Internet checksum of the 20-byte
/// IPv4 header at `ip_header` (RFC 1071), to be stored as it is returned.
uint16_t ip_checksum(const void *ip_header);
}
