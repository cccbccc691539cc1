#include "tests/support/capture_writer.hpp"

#include <pcap/pcap.h>

#include <stdexcept>

namespace testkit {

void write_capture(const std::string &path, const std::vector<CapturedFrame> &frames) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  if (dead == nullptr) {
    throw std::runtime_error("pcap_open_dead failed");
  }
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    const std::string why = pcap_geterr(dead);
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
  long usec = 0;
  for (const CapturedFrame &f : frames) {
    struct pcap_pkthdr h = {};
    h.ts.tv_sec = 1000 + usec / 1000000;
    h.ts.tv_usec = usec % 1000000;
    h.caplen = static_cast<uint32_t>(f.bytes.size());
    h.len = f.wire_len;
    pcap_dump(reinterpret_cast<u_char *>(dumper), &h, f.bytes.data());
    usec += 1000;
  }
  const bool flushed = pcap_dump_flush(dumper) == 0;
  pcap_dump_close(dumper);
  pcap_close(dead);
  if (!flushed) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace testkit
