// build_packet against exact header bytes, with the real RFC 1071
// checksum from lib/ipsum linked in as ip_checksum.
#include "wireform/wireform.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kFill = 0xA5;  // what untouched bytes still hold

pkt_descr make_descr(uint32_t src_ip, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port,
                     std::array<uint8_t, 6> src_mac, std::array<uint8_t, 6> dst_mac,
                     uint32_t payload_len) {
  pkt_descr d;
  d.src_ip = src_ip;
  d.dst_ip = dst_ip;
  d.src_port = src_port;
  d.dst_port = dst_port;
  memcpy(d.src_mac, src_mac.data(), 6);
  memcpy(d.dst_mac, dst_mac.data(), 6);
  // Fields the builder does not read hold junk, to show they stay unread.
  d.departure_time = 0x0123456789ABCDEFull;
  d.first_pkt = 0xDEADBEEF;
  d.payload_len = payload_len;
  d.reserved = 0xFFFFFFFF;
  return d;
}

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const uint8_t *bytes, size_t n) {
  std::string out;
  char three[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(three, sizeof three, i + 1 < n ? "%02x " : "%02x", bytes[i]);
    out += three;
  }
  return out;
}

uint16_t id_in(const uint8_t *packet) {
  return static_cast<uint16_t>(packet[18] << 8 | packet[19]);
}

const pkt_descr kAny =
    make_descr(ipv4(10, 0, 0, 1), 5001, ipv4(10, 0, 0, 2), 5002, {}, {2, 0, 0, 0, 0, 1}, 100);

/// Builds one packet and returns the identification it took, i.e. the
/// counter's value before the call.
uint16_t take_id() {
  uint8_t packet[kWireformHeaderBytes];
  if (build_packet(&kAny, packet, sizeof packet) != 42)
    ADD_FAILURE() << "build_packet refused 42 bytes";
  return id_in(packet);
}

/// Advances the counter until the next packet takes `want`.
void set_next_id(uint16_t want) {
  uint16_t taken = take_id();
  while (static_cast<uint16_t>(taken + 1) != want) taken = take_id();
}

// Taken while the test program starts, before any test can build a
// packet: the first three identifications of the process.
const std::array<uint16_t, 3> kFirstIds = {take_id(), take_id(), take_id()};

TEST(BuildPacket, FirstPacketsOfProcessCarryIds1To3) {
  EXPECT_EQ(kFirstIds, (std::array<uint16_t, 3>{1, 2, 3}));
}

TEST(BuildPacket, IdentificationWrapsFrom65535To0) {
  set_next_id(65534);
  uint8_t packet[42];
  const uint16_t expected[] = {65534, 65535, 0, 1};
  for (uint16_t id : expected) {
    ASSERT_EQ(build_packet(&kAny, packet, sizeof packet), 42);
    EXPECT_EQ(id_in(packet), id) << "bytes 18-19: " << to_hex(packet + 18, 2);
  }
}

struct HeaderCase {
  const char *name;
  pkt_descr descr;
  uint16_t id;           // identification the packet takes
  size_t buffer_bytes;   // real size of the buffer
  uint32_t len;          // length passed to build_packet
  size_t offset;         // where in the buffer the packet starts
  const char *expected;  // bytes 0 to 41
};

TEST(BuildPacket, WritesExactHeaders) {
  const HeaderCase cases[] = {
      {"sender descriptor, 1472-byte payload, exact 42-byte buffer",
       make_descr(ipv4(10, 0, 0, 1), 5001, ipv4(10, 0, 0, 2), 5002, {}, {2, 0, 0, 0, 0, 1}, 1472),
       1, 42, 42, 0,
       "02 00 00 00 00 01 00 00 00 00 00 00 08 00 "
       "45 00 05 dc 00 01 00 00 40 11 61 0e 0a 00 "
       "00 01 0a 00 00 02 13 89 13 8a 05 c8 00 00"},
      {"empty payload, distinct address bytes, 1500-byte buffer",
       make_descr(ipv4(192, 168, 1, 10), 53, ipv4(172, 16, 254, 3), 40000,
                  {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0),
       0x1234, 1500, 1500, 0,
       "ff ff ff ff ff ff 00 1b 21 3a 4f 5e 08 00 "
       "45 00 00 1c 12 34 00 00 40 11 fc d6 c0 a8 "
       "01 0a ac 10 fe 03 00 35 9c 40 00 08 00 00"},
      {"payload above 65507 keeps the low 16 bits, odd buffer address",
       make_descr(ipv4(1, 2, 3, 4), 1, ipv4(5, 6, 7, 8), 2, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 3},
                  70000),
       0xffff, 44, 43, 1,
       "02 00 00 00 00 03 02 00 00 00 00 02 08 00 "
       "45 00 11 8c ff ff 00 00 40 11 59 4e 01 02 "
       "03 04 05 06 07 08 00 01 00 02 11 78 00 00"},
      {"all ones, largest payload that fits, length 2^32-1",
       make_descr(0xffffffff, 65535, 0xffffffff, 65535, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                  {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 65507),
       0, 1500, 0xffffffff, 0,
       "ff ff ff ff ff ff ff ff ff ff ff ff 08 00 "
       "45 00 ff ff 00 00 00 00 40 11 7a ee ff ff "
       "ff ff ff ff ff ff ff ff ff ff ff eb 00 00"},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(c.buffer_bytes, kFill);
    uint8_t *packet = buffer.data() + c.offset;
    set_next_id(c.id);
    ASSERT_EQ(build_packet(&c.descr, packet, c.len), 42);
    EXPECT_EQ(to_hex(packet, 42), to_hex(from_hex(c.expected).data(), 42));
    for (size_t i = 0; i < c.offset; ++i)
      EXPECT_EQ(buffer[i], kFill) << "before the packet, byte " << i;
    for (size_t i = c.offset + 42; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kFill) << "past the headers, buffer byte " << i;
    }
  }
}

TEST(BuildPacket, ShortBufferWritesNothingAndKeepsId) {
  // Every length below 42, including 8-13 and 22-33, where the UDP header
  // alone would find room.
  for (uint32_t len = 0; len < 42; ++len) {
    std::vector<uint8_t> buffer(64, kFill);
    uint16_t before = take_id();
    EXPECT_EQ(build_packet(&kAny, buffer.data(), len), -1) << "length " << len;
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, kFill))
        << "length " << len << " wrote into the buffer";
    EXPECT_EQ(take_id(), static_cast<uint16_t>(before + 1))
        << "length " << len << " used an identification";
  }
}

TEST(BuildPacket, NullArgumentsAreRefused) {
  uint8_t packet[42];
  memset(packet, kFill, sizeof packet);
  uint16_t before = take_id();
  EXPECT_EQ(build_packet(nullptr, packet, sizeof packet), -1);
  EXPECT_EQ(build_packet(&kAny, nullptr, 1500), -1);
  EXPECT_EQ(to_hex(packet, 42), to_hex(std::vector<uint8_t>(42, kFill).data(), 42));
  EXPECT_EQ(take_id(), static_cast<uint16_t>(before + 1));
}

}  // namespace
