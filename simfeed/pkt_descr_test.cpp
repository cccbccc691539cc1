// The descriptor's memory image, byte by byte, and its layout when the
// record is compiled for 64-bit and 32-bit hosts.
#include "simfeed/pkt_descr.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <bit>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_at(const pkt_descr &d, size_t offset, size_t n) {
  const uint8_t *image = reinterpret_cast<const uint8_t *>(&d);
  return std::vector<uint8_t>(image + offset, image + offset + n);
}

/// The `n` bytes of `value` as a host-order integer lies in memory.
std::vector<uint8_t> host_order(uint64_t value, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    size_t shift = std::endian::native == std::endian::little ? i : n - 1 - i;
    out[i] = static_cast<uint8_t>(value >> (8 * shift));
  }
  return out;
}

TEST(PktDescr, MemoryImageHoldsFieldsAtTheirOffsets) {
  pkt_descr d;
  memset(&d, 0xEE, sizeof d);
  d.src_ip = 10u << 24 | 1;  // 10.0.0.1
  d.dst_ip = 0xC0A80102;     // 192.168.1.2
  d.src_port = 5001;
  d.dst_port = 0xABCD;
  const uint8_t src_mac[6] = {0, 0, 0, 0, 0, 0};
  const uint8_t dst_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  memcpy(d.src_mac, src_mac, 6);
  memcpy(d.dst_mac, dst_mac, 6);
  d.departure_time = 0x0102030405060708ull;
  d.first_pkt = 1;
  d.payload_len = 1472;
  d.reserved = 0;

  struct Field {
    const char *name;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Field fields[] = {
      {"src_ip", 0, host_order(10u << 24 | 1, 4)},
      {"dst_ip", 4, host_order(0xC0A80102, 4)},
      {"src_port", 8, host_order(5001, 2)},
      {"dst_port", 10, host_order(0xABCD, 2)},
      {"src_mac", 12, {0, 0, 0, 0, 0, 0}},
      {"dst_mac", 18, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"departure_time", 24, host_order(0x0102030405060708ull, 8)},
      {"first_pkt", 32, host_order(1, 4)},
      {"payload_len", 36, host_order(1472, 4)},
      {"reserved", 40, host_order(0, 4)},
  };
  size_t covered = 0;
  for (const Field &f : fields) {
    EXPECT_EQ(bytes_at(d, f.offset, f.bytes.size()), f.bytes)
        << f.name << " at offset " << f.offset;
    EXPECT_EQ(f.offset, covered) << "gap before " << f.name;
    covered = f.offset + f.bytes.size();
  }
  EXPECT_EQ(covered, sizeof(pkt_descr)) << "bytes behind the last field";
  if (std::endian::native == std::endian::little) {
    EXPECT_EQ(bytes_at(d, 0, 4), (std::vector<uint8_t>{1, 0, 0, 10}));
  }
}

TEST(PktDescr, ConsecutiveRecordsAre44BytesApart) {
  // A netlink payload of 44 bytes holds exactly one record; an array shows
  // that no padding is added behind the last field.
  pkt_descr two[2];
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&two[1]) - reinterpret_cast<uint8_t *>(&two[0]), 44);
}

struct CompileResult {
  int status;
  std::string output;
};

/// Compiles the layout check for one target, as C++ or as C (`language`
/// "c++" or "c"), with the compiler that built this test; nothing is
/// linked or written.
CompileResult compile_layout_check(const std::string &target_flag, int pointer_bytes,
                                   bool natural_twin, const std::string &language = "c++") {
  const char *source_dir = getenv("QM_SOURCE_DIR");
  std::string src = source_dir ? source_dir : QM_SOURCE_DIR_FALLBACK;
  const std::string standard = language == "c" ? "-std=c11" : "-std=c++20";
  std::string command = std::string(QM_CXX_COMPILER) + " " + target_flag + " " + standard +
                        " -Wall -Wextra -Werror -fsyntax-only -x " + language + " -I" + src +
                        " -DQM_POINTER_BYTES=" + std::to_string(pointer_bytes) +
                        (natural_twin ? " -DQM_NATURAL_TWIN" : "") + " " + src +
                        "/simfeed/pkt_descr_layout_check.cpp 2>&1";
  CompileResult result{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  result.status = pclose(pipe);
  return result;
}

bool can_compile_32_bit() {
  // An empty source that pulls in the C headers the record needs.
  static const bool kCan = [] {
    std::string command =
        std::string(QM_CXX_COMPILER) +
        " -m32 -std=c++20 -fsyntax-only -x c++ -include stdint.h -include stddef.h"
        " /dev/null >/dev/null 2>&1";
    return system(command.c_str()) == 0;
  }();
  return kCan;
}

TEST(PktDescrLayout, RecordCompilesTo44BytesOn64BitHost) {
  for (const char *language : {"c++", "c"}) {
    CompileResult r = compile_layout_check("-m64", 8, false, language);
    EXPECT_EQ(r.status, 0) << "as " << language << ": " << r.output;
  }
}

TEST(PktDescrLayout, RecordCompilesTo44BytesOn32BitHost) {
  if (!can_compile_32_bit())
    GTEST_SKIP() << "the compiler cannot build for -m32 here (install g++-12-multilib)";
  // On i386 a 64-bit member is aligned to 4 bytes even unpacked, so the
  // natural layout matches there too.
  for (const char *language : {"c++", "c"}) {
    CompileResult r = compile_layout_check("-m32", 4, true, language);
    EXPECT_EQ(r.status, 0) << "as " << language << ": " << r.output;
  }
}

TEST(PktDescrLayout, NaturalLayoutWouldBe48BytesOn64BitHost) {
  // Without the packing, a 64-bit host aligns the record to 8 and rounds
  // it up to 48: the check must reject that, or it checks nothing.
  CompileResult r = compile_layout_check("-m64", 8, true);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("natural layout is not 44 bytes here"), std::string::npos) << r.output;
}

}  // namespace
