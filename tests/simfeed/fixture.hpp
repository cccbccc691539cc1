// What the simulated-flow tests share: a scratch directory and port id,
// simsink and simfeed-run started the way the tests need, the sink's
// summary, and the capture read back.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace simfeed_test {

/// A scratch directory (readable by uid 65534 too) and a netlink port id
/// unique to this test process and `k`.
struct Scratch {
  testkit::TempDir dir{"simfeed-e2e"};
  uint32_t port;
  explicit Scratch(int k);
  std::string path(const std::string &name) const { return dir.file(name); }
};

/// Starts simsink on the scratch port (-I 20000 and `extra`) and waits
/// until it listens.
testkit::Process start_sink(const Scratch &s, std::vector<std::string> extra);

/// Runs simfeed-run to the scratch port with `extra`; its output in *out,
/// its standard error in *err when not null. Returns the exit status.
int run_feed(const Scratch &s, std::vector<std::string> extra, std::string *out,
             std::string *err = nullptr);

/// The sink's summary, "name value" lines.
std::map<std::string, std::string> summary(const std::string &text);

/// "sec.nnnnnnnnn" in ns.
uint64_t parse_time(const std::string &t);

/// The number right after `key` in `text`; UINT64_MAX when there is none.
uint64_t number_after(const std::string &text, const std::string &key);

size_t count_of(const std::string &text, const std::string &needle);

struct Packet {
  uint64_t ts_ns;
  uint32_t caplen, len;
  std::vector<uint8_t> bytes;
};

/// Every record of a nanosecond pcap file.
std::vector<Packet> read_capture(const std::string &path);

uint16_t be16(const std::vector<uint8_t> &b, size_t at);
uint32_t be32(const std::vector<uint8_t> &b, size_t at);

/// A copy of the build's program `name` (or test helper, when `helper`) in
/// the scratch directory, where uid 65534 may run it wherever the build
/// tree lies.
std::string public_copy(const Scratch &s, const std::string &name, bool helper = false);

}  // namespace simfeed_test
