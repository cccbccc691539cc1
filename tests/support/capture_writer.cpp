/*
 * Writes frames held in memory to a libpcap capture file, first turning each into its Linux cooked
 * form when the link type is a cooked one. A handle without a live source supplies the link type,
 * and the dumper opened from it takes the records.
 */
#include "tests/support/capture_writer.hpp"

#include <pcap/pcap.h>

#include <stdexcept>

#include "tests/support/event_frames.hpp"

namespace testkit {

static_assert(DLT_EN10MB == 1, "write_capture's default link type is Ethernet");

void write_capture(const std::string &path, const std::vector<CapturedFrame> &frames, int dlt) {
  const int cooked_version = dlt == DLT_LINUX_SLL ? 1 : dlt == DLT_LINUX_SLL2 ? 2 : 0;
  pcap_t *dead = pcap_open_dead(dlt, 65535);
  if (dead == nullptr) {
    throw std::runtime_error("pcap_open_dead failed");
  }
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    // The error text lives inside the handle, so it is copied before pcap_close frees it.
    const std::string why = pcap_geterr(dead);
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
  long usec = 0;
  for (const CapturedFrame &f : frames) {
    const std::vector<uint8_t> cooked =
        cooked_version != 0 ? cooked_frame(f.bytes, cooked_version) : std::vector<uint8_t>();
    const std::vector<uint8_t> &bytes = cooked_version != 0 ? cooked : f.bytes;
    struct pcap_pkthdr h = {};
    h.ts.tv_sec = 1000 + usec / 1000000;
    h.ts.tv_usec = usec % 1000000;
    h.caplen = static_cast<uint32_t>(bytes.size());
    h.len =
        f.wire_len + static_cast<uint32_t>(cooked_version != 0 ? cooked_growth(cooked_version) : 0);
    pcap_dump(reinterpret_cast<u_char *>(dumper), &h, bytes.data());
    usec += 1000;
  }
  // pcap_dump_close returns no status, so a failed write has to be caught by this flush.
  const bool flushed = pcap_dump_flush(dumper) == 0;
  pcap_dump_close(dumper);
  pcap_close(dead);
  if (!flushed) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace testkit
