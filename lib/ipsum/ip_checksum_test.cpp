#include "lib/ipsum/ip_checksum.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  return out;
}

// The checksum as it lands in memory, so the expectations hold on hosts of
// either byte order.
std::vector<uint8_t> stored_bytes(uint16_t sum) {
  std::vector<uint8_t> out(2);
  memcpy(out.data(), &sum, 2);
  return out;
}

struct SumCase {
  const char *name;
  std::vector<uint8_t> data;
  std::vector<uint8_t> stored;  // the checksum's two bytes in memory
};

TEST(InetChecksum, KnownSums) {
  const SumCase cases[] = {
      {"RFC 1071 worked example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
      {"nothing to sum", {}, {0xff, 0xff}},
      {"odd byte padded behind", {0x01, 0x02, 0x03}, {0xfb, 0xfd}},
      {"carry folded back", {0xff, 0xff, 0x00, 0x01}, {0xff, 0xfe}},
      {"all ones sums to negative zero", std::vector<uint8_t>(20, 0xff), {0x00, 0x00}},
  };
  for (const SumCase &c : cases) {
    EXPECT_EQ(stored_bytes(inet_checksum(c.data.data(), c.data.size())), c.stored)
        << c.name << ": data " << hex(c.data);
  }
}

// A well-known captured header: 192.168.0.1 -> 192.168.0.199, UDP, 115
// bytes, whose checksum on the wire is b8 61.
const uint8_t kHeader[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

TEST(IpChecksum, StoredResultValidatesHeader) {
  // Offset by one byte so the header is not 16-bit aligned.
  uint8_t buf[21] = {};
  uint8_t *header = buf + 1;
  memcpy(header, kHeader, 20);
  uint8_t copy_before[20];
  memcpy(copy_before, header, 20);

  uint16_t sum = ip_checksum(header);
  EXPECT_EQ(memcmp(header, copy_before, 20), 0) << "header was changed";
  EXPECT_EQ(stored_bytes(sum), (std::vector<uint8_t>{0xb8, 0x61}));

  memcpy(header + 10, &sum, 2);
  // A header with a valid checksum sums to 0xFFFF, whose complement is 0.
  EXPECT_EQ(inet_checksum(header, 20), 0);
}

TEST(IpChecksum, LengthComesFromFirstByte) {
  // 24-byte header with one option word: the option must count.
  uint8_t with_option[24];
  memcpy(with_option, kHeader, 20);
  with_option[0] = 0x46;
  const uint8_t option[4] = {0x01, 0x01, 0x01, 0x00};  // NOP NOP NOP EOL
  memcpy(with_option + 20, option, 4);
  EXPECT_EQ(ip_checksum(with_option), inet_checksum(with_option, 24));
  EXPECT_NE(ip_checksum(with_option), inet_checksum(with_option, 20));

  // A nibble below 5 still covers the 20 bytes of a minimal header.
  uint8_t short_ihl[20];
  memcpy(short_ihl, kHeader, 20);
  short_ihl[0] = 0x40;
  EXPECT_EQ(ip_checksum(short_ihl), inet_checksum(short_ihl, 20));
}

}  // namespace
