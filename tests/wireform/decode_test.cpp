// Packets from build_packet, with payloads, written to a capture file by
// libpcap and read back by real decoders: tcpdump and tshark must see the
// addresses, ports, lengths and identification we built, accept the IPv4
// header checksum, and find the payload behind the headers.
//
// tcpdump -v verifies the IPv4 header checksum of every packet and says
// so only when it is wrong ("bad cksum 1234 (->abcd)!", the value after
// the arrow being the one it expected); tshark states its verdict in the
// ip.checksum.status field (1 for good) once checking is switched on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ipsum/ip_checksum.hpp"
#include "tests/support/capture_writer.hpp"
#include "tests/support/testkit.hpp"
#include "wireform/wireform.hpp"

namespace {

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

struct Plan {
  const char *src, *dst;  // dotted quads, as the decoders print them
  uint32_t src_ip, dst_ip;
  uint16_t src_port, dst_port;
  uint8_t src_mac[6], dst_mac[6];
  const char *src_mac_text, *dst_mac_text;
  uint32_t payload_len;
};

// One plan a row.
// clang-format off
const Plan kPlans[] = {
    {"10.0.0.1", "10.0.0.2", ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5001, 5002, {}, {2, 0, 0, 0, 0, 1},
     "00:00:00:00:00:00", "02:00:00:00:00:01", 100},
    {"10.0.0.1", "10.0.0.2", ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5001, 5002, {}, {2, 0, 0, 0, 0, 1},
     "00:00:00:00:00:00", "02:00:00:00:00:01", 0},
    {"10.0.0.1", "10.0.0.2", ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5001, 5002, {}, {2, 0, 0, 0, 0, 1},
     "00:00:00:00:00:00", "02:00:00:00:00:01", 1472},
    {"192.168.77.5", "172.16.0.9", ip(192, 168, 77, 5), ip(172, 16, 0, 9), 20001, 65535,
     {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5e}, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5},
     "00:1b:21:3a:4f:5e", "a0:b1:c2:d3:e4:f5", 1},
    {"255.255.255.254", "1.2.3.4", ip(255, 255, 255, 254), ip(1, 2, 3, 4), 65535, 1, {},
     {2, 0, 0, 0, 0, 1}, "00:00:00:00:00:00", "02:00:00:00:00:01", 777},
};
// clang-format on

struct Built {
  const Plan *plan;
  std::vector<uint8_t> frame;  // headers and payload
  uint16_t id;
  uint16_t wire_checksum;  // bytes 24 and 25, read big-endian
};

/// Payload bytes that differ per packet and per position, so a payload
/// at the wrong offset or of the wrong packet shows.
uint8_t payload_byte(size_t packet, size_t i) {
  return static_cast<uint8_t>(packet * 37 + i * 7 + 1);
}

std::vector<Built> build_all() {
  std::vector<Built> out;
  for (size_t n = 0; n < std::size(kPlans); ++n) {
    const Plan &s = kPlans[n];
    pkt_descr d{};
    d.src_ip = s.src_ip;
    d.dst_ip = s.dst_ip;
    d.src_port = s.src_port;
    d.dst_port = s.dst_port;
    memcpy(d.src_mac, s.src_mac, 6);
    memcpy(d.dst_mac, s.dst_mac, 6);
    d.payload_len = s.payload_len;
    Built b{&s, std::vector<uint8_t>(kWireformHeaderBytes + s.payload_len), 0, 0};
    EXPECT_EQ(build_packet(&d, b.frame.data(), static_cast<uint32_t>(b.frame.size())), 42);
    for (size_t i = 0; i < s.payload_len; ++i) b.frame[42 + i] = payload_byte(n, i);
    b.id = static_cast<uint16_t>(b.frame[18] << 8 | b.frame[19]);
    b.wire_checksum = static_cast<uint16_t>(b.frame[24] << 8 | b.frame[25]);
    out.push_back(std::move(b));
  }
  return out;
}

/// A capture file of its own for this test run, removed on destruction.
struct CaptureFile {
  testkit::TempDir dir{"wireform-decode"};
  std::string path = dir.file("packets.pcap");
};

bool write_capture(const std::string &path, const std::vector<Built> &packets) {
  std::vector<testkit::CapturedFrame> frames;
  for (const Built &b : packets) frames.push_back({b.frame, static_cast<uint32_t>(b.frame.size())});
  try {
    testkit::write_capture(path, frames);
  } catch (const std::runtime_error &e) {
    ADD_FAILURE() << e.what();
    return false;
  }
  return true;
}

/// Standard output of `command`, split at spaces into the program and its
/// arguments (no shell; no argument holds a space); standard error is dropped.
std::string run_command(const std::string &command, int *status) {
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string word; words >> word;) argv.push_back(word);
  const testkit::RunResult r = testkit::run_program(argv);
  *status = r.status;
  return r.out;
}

/// tcpdump -v prints a packet over several lines; the first starts in
/// column 0, the rest are indented. One string per packet.
std::vector<std::string> split_packets(const std::string &text) {
  std::vector<std::string> packets;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      packets.push_back(line);
    } else if (!packets.empty()) {
      packets.back() += "\n" + line;
    }
  }
  return packets;
}

std::string hex4(uint16_t v) {
  char text[8];
  snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

TEST(WireformDecode, TcpdumpReadsBuiltPacketsBack) {
  std::vector<Built> packets = build_all();
  CaptureFile file;
  ASSERT_TRUE(write_capture(file.path, packets));

  int status = -1;
  std::string out = run_command("tcpdump -e -vvv -nn -r " + file.path, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> decoded = split_packets(out);
  ASSERT_EQ(decoded.size(), packets.size()) << out;

  for (size_t n = 0; n < packets.size(); ++n) {
    const Built &b = packets[n];
    const Plan &s = *b.plan;
    const std::string &text = decoded[n];
    SCOPED_TRACE("packet " + std::to_string(n) + ":\n" + text);
    const std::string expected[] = {
        std::string(s.src_mac_text) + " > " + s.dst_mac_text +
            ", ethertype IPv4 (0x0800), length " + std::to_string(42 + s.payload_len) + ":",
        "(tos 0x0, ttl 64, id " + std::to_string(b.id) +
            ", offset 0, flags [none], proto UDP (17), length " +
            std::to_string(28 + s.payload_len) + ")",
        std::string(s.src) + "." + std::to_string(s.src_port) + " > " + s.dst + "." +
            std::to_string(s.dst_port) + ": [no cksum] UDP, length " +
            std::to_string(s.payload_len),
    };
    for (const std::string &want : expected) {
      EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want;
    }
    EXPECT_EQ(text.find("bad"), std::string::npos) << "tcpdump rejected a checksum or length";
  }
}

TEST(WireformDecode, IpChecksumAgreesWithTcpdump) {
  // A header whose checksum field is wrong makes tcpdump print the sum it
  // expected ("bad cksum 1234 (->abcd)!"); ours, stored as it returns and read
  // from the wire big-endian, must be that same value, for several headers.
  std::vector<Built> packets = build_all();
  std::vector<uint16_t> ours;
  for (Built &b : packets) {
    uint8_t *ip = b.frame.data() + 14;
    ip[10] = 0;
    ip[11] = 0;
    uint16_t sum = ip_checksum(ip);
    uint8_t stored[2];
    memcpy(stored, &sum, 2);
    ours.push_back(static_cast<uint16_t>(stored[0] << 8 | stored[1]));
    ip[10] = static_cast<uint8_t>(~stored[0]);  // anything but the right value
    ip[11] = static_cast<uint8_t>(~stored[1]);
  }
  CaptureFile file;
  ASSERT_TRUE(write_capture(file.path, packets));
  int status = -1;
  std::string out = run_command("tcpdump -vvv -nn -r " + file.path, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> decoded = split_packets(out);
  ASSERT_EQ(decoded.size(), packets.size()) << out;
  const std::regex bad_re("bad cksum ([0-9a-f]+) \\(->([0-9a-f]+)\\)!");
  for (size_t n = 0; n < packets.size(); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(decoded[n], m, bad_re)) << decoded[n];
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), ours[n]) << decoded[n];
  }
}

std::vector<std::string> split_fields(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.push_back("");
  return fields;
}

TEST(WireformDecode, TsharkFindsHeadersAndPayload) {
  std::vector<Built> packets = build_all();
  CaptureFile file;
  ASSERT_TRUE(write_capture(file.path, packets));
  const char *names[] = {"eth.src",     "eth.dst",     "eth.type",    "ip.src",
                         "ip.dst",      "ip.id",       "ip.len",      "ip.ttl",
                         "ip.proto",    "ip.flags",    "ip.checksum", "ip.checksum.status",
                         "udp.srcport", "udp.dstport", "udp.length",  "udp.checksum",
                         "udp.payload"};
  std::string command =
      "tshark -n -r " + file.path + " -o ip.check_checksum:TRUE -T fields -E separator=,";
  for (const char *name : names) command += std::string(" -e ") + name;
  int status = -1;
  std::string out = run_command(command, &status);
  ASSERT_EQ(status, 0) << command;
  std::istringstream lines(out);
  std::string line;
  for (size_t n = 0; n < packets.size(); ++n) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    const Built &b = packets[n];
    const Plan &s = *b.plan;
    std::string payload;
    for (size_t i = 0; i < s.payload_len; ++i) {
      char two[3];
      snprintf(two, sizeof two, "%02x", payload_byte(n, i));
      payload += two;
    }
    const std::string expected[] = {s.src_mac_text,
                                    s.dst_mac_text,
                                    "0x0800",
                                    s.src,
                                    s.dst,
                                    hex4(b.id),
                                    std::to_string(28 + s.payload_len),
                                    "64",
                                    "17",
                                    "0x00",
                                    hex4(b.wire_checksum),
                                    "1",  // good
                                    std::to_string(s.src_port),
                                    std::to_string(s.dst_port),
                                    std::to_string(8 + s.payload_len),
                                    "0x0000",
                                    payload};
    std::vector<std::string> got = split_fields(line);
    ASSERT_EQ(got.size(), std::size(names)) << "packet " << n << ": " << line.substr(0, 200);
    for (size_t f = 0; f < got.size(); ++f) {
      if (got[f] == expected[f]) continue;
      ADD_FAILURE() << "packet " << n << " " << names[f] << ": got " << got[f].substr(0, 80)
                    << (got[f].size() > 80 ? "..." : "") << " (" << got[f].size()
                    << " chars), expected " << expected[f].substr(0, 80)
                    << (expected[f].size() > 80 ? "..." : "") << " (" << expected[f].size()
                    << " chars)";
    }
  }
}

}  // namespace
