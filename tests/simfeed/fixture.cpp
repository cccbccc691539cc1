/*
 * Runs the sink and the sender as child processes and turns what they leave behind into values a
 * test can compare. A Scratch supplies the port id and directory that tie one test's processes
 * together, so it must outlive them. The sink is started first, then fed; its printed text and its
 * capture are parsed afterwards.
 */
#include "tests/simfeed/fixture.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "lib/bytes/be.hpp"

namespace simfeed_test {

using testkit::Process;
using testkit::program_path;

// The id packs three bit fields: process id 1000 with k = 3 gives 0x7000FA03. Keep k below 64, or
// it spills into the process id's bits and two tests may collide.
Scratch::Scratch(int k) : port(0x70000000u | (uint32_t(getpid()) << 6) | uint32_t(k)) {
  chmod(dir.path().c_str(), 0755);
}

Process start_sink(const Scratch &s, std::vector<std::string> extra) {
  std::vector<std::string> argv = {program_path("simsink"), "-p", std::to_string(s.port), "-I",
                                   "20000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process p(argv);
  // A sender started before the sink has bound its port id would find nobody there.
  testkit::wait_until(
      5, [&] { return p.out_so_far().find("listening on port id") != std::string::npos; }, 0.01);
  return p;
}

int run_feed(const Scratch &s, std::vector<std::string> extra, std::string *out, std::string *err) {
  std::vector<std::string> argv = {program_path("simfeed-run"), "-p", std::to_string(s.port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  testkit::RunOptions options;
  options.stderr_path = s.path("feed.err");
  const testkit::RunResult r = testkit::run_program(argv, options);
  *out = r.out;
  if (err != nullptr) *err = testkit::read_file(s.path("feed.err"));
  return r.status;
}

std::map<std::string, std::string> summary(const std::string &text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Names may hold spaces, so the split is at the last one: "out of order 0" gives "out of
    // order" and "0".
    size_t sp = line.find_last_of(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

uint64_t parse_time(const std::string &t) {
  size_t dot = t.find('.');
  if (dot == std::string::npos) return UINT64_MAX;
  // The fraction is read as a whole number, so it needs all nine digits: "1.000000500" gives
  // 1000000500, but "1.5" would give 1000000005.
  return std::stoull(t.substr(0, dot)) * 1000000000ull + std::stoull(t.substr(dot + 1));
}

uint64_t number_after(const std::string &text, const std::string &key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + key.size()));
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // Stepping by one also counts overlapping matches.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<Packet> read_capture(const std::string &path) {
  char err[PCAP_ERRBUF_SIZE];
  std::vector<Packet> out;
  pcap_t *p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return out;
  }
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  pcap_pkthdr *h;
  const u_char *data;
  // At nanosecond precision libpcap puts nanoseconds in tv_usec. The bytes are copied because the
  // next read may reuse its buffer.
  while (pcap_next_ex(p, &h, &data) == 1)
    out.push_back({uint64_t(h->ts.tv_sec) * 1000000000ull + uint64_t(h->ts.tv_usec), h->caplen,
                   h->len, std::vector<uint8_t>(data, data + h->caplen)});
  pcap_close(p);
  return out;
}

uint16_t be16(const std::vector<uint8_t> &b, size_t at) {
  return load_be16(b.data() + at);
}
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
  return load_be32(b.data() + at);
}

std::string public_copy(const Scratch &s, const std::string &name, bool helper) {
  const std::string copy = s.path(name);
  // A second call for the same name reuses the copy, as copy_file fails on an existing target.
  if (!std::filesystem::exists(copy)) {
    std::filesystem::copy_file(helper ? testkit::test_program_path(name) : program_path(name),
                               copy);
    chmod(copy.c_str(), 0755);
  }
  return copy;
}

}  // namespace simfeed_test
