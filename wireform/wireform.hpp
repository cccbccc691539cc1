// wireform: Ethernet, IPv4 and UDP headers from a packet descriptor.
// Includable from C and C++; the names are plain C names. The bytes written
// are a fixed wire format: tshark and the tests in tests/wireform decode them,
// and programs that link wireform.o rely on the offsets.
#pragma once

#include <stdint.h>

#include "simfeed/pkt_descr.hpp"

/// Bytes of headers that build_packet writes: Ethernet 14, IPv4 20,
/// UDP 8. The payload belongs at this offset.
enum { kWireformHeaderBytes = 42 };

#ifdef __cplusplus
extern "C" {
#endif

/// Writes the 42 header bytes of the packet that `descr` describes at the
/// start of `buf` and returns 42, or returns -1 with nothing written when
/// `len` is below 42 (or `descr` or `buf` is null). Bytes from offset 42 on
/// are never touched; the payload there is the caller's to write.
///
/// Each successful call takes the next IPv4 identification (1 for the
/// first packet of the process, then 2, 3, ..., wrapping from 65535 to 0);
/// a call that returns -1 leaves it alone. The identification counter has
/// no lock: callers on several threads serialise their calls.
///
/// The IPv4 header checksum comes from ip_checksum, called once per
/// successful call with the checksum field at 0.
int build_packet(const pkt_descr *descr, uint8_t *buf, uint32_t len);

/// Supplied by the linking program: the Internet checksum of the 20-byte
/// IPv4 header at `ip_header` (RFC 1071), summed over the header's 16-bit
/// words as they lie in memory, to be stored in host order as it is
/// returned. Must leave the header unchanged.
uint16_t ip_checksum(const void *ip_header);

#ifdef __cplusplus
}
#endif
