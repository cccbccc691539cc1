// The baseline of the quemon benchmark: a straightforward event-frame
// decoder on libpcap that prints every report line with its own printf.
// It follows the same rules as quemon (EtherType 0x9999, snapshot, time
// state across frames, clamped removes, never a byte past the capture), so
// its output is also a second check of quemon's.
//
// Usage: quemon_printf_baseline FILE
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "lib/bytes/be.hpp"

namespace {

constexpr uint16_t kEtherType = 0x9999;

uint32_t time_msb = 0;  // time bits 61..32 of the latest record
uint32_t time_lsb = 0;  // time bits 31..19 of the latest record, in place

void decode_frame(u_char *, const pcap_pkthdr *header, const u_char *bytes) {
  if (header->caplen < 14 || (bytes[12] << 8 | bytes[13]) != kEtherType) return;
  if (header->caplen < 112 || header->len < 112) return;
  uint32_t size[8], packets[8];
  for (int k = 0; k < 8; ++k) {
    size[k] = load_be32(bytes + 48 + 8 * k);
    packets[k] = load_be32(bytes + 52 + 8 * k);
  }
  unsigned n = (std::min(header->len, header->caplen) - 112) / 4;
  const u_char *words = bytes + 112;
  for (unsigned i = 0; i < n; ++i) {
    uint32_t w = load_be32(words + 4 * i);
    unsigned q = (w >> 27) & 7, len = (w >> 19) & 0xFF;
    unsigned long long t = (unsigned long long)time_msb << 32 | (time_lsb | (w & 0x7FFFF));
    switch (w >> 30) {
      case 0:
        if (i + 1 >= n) return;  // its second word was not captured
        time_msb = w & 0x3FFFFFFF;
        time_lsb = load_be32(words + 4 * ++i) & 0xFFF80000;
        break;
      case 1:
        packets[q] += 1;
        size[q] += 2 * len;
        printf("S %llu %u %u %u %u\n", t, q, len, packets[q], size[q]);
        break;
      case 2:
        size[q] = 2 * len > size[q] ? 0 : size[q] - 2 * len;
        if (packets[q] != 0) packets[q] -= 1;
        printf("R %llu %u %u %u %u\n", t, q, len, packets[q], size[q]);
        break;
      default:
        printf("D %llu %u %u %u %u\n", t, q, len, packets[q], size[q]);
        break;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *capture = pcap_open_offline(argv[1], errbuf);
  if (!capture) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  int result = pcap_loop(capture, 0, decode_frame, nullptr);
  pcap_close(capture);
  std::fflush(stdout);
  return result == -1 ? 1 : 0;
}
