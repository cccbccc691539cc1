// The read floor of the quemon benchmark: a libpcap loop over a capture
// that only loads every event word (big-endian) and sums them, the least
// any decoder of the file must do.
//
// Usage: quemon_read_floor FILE   (prints the frame count and the sum)
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "lib/bytes/be.hpp"

namespace {

struct Tally {
  uint64_t frames = 0;
  uint64_t words = 0;
  uint64_t sum = 0;
};

void touch_words(u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
  Tally &tally = *reinterpret_cast<Tally *>(user);
  ++tally.frames;
  unsigned end = std::min(header->len, header->caplen);
  if (end < 112) return;
  unsigned n = (end - 112) / 4;
  const u_char *w = bytes + 112;
  uint64_t sum = 0;
  for (unsigned i = 0; i < n; ++i, w += 4) sum += load_be32(w);
  tally.sum += sum;
  tally.words += n;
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
  Tally tally;
  int result = pcap_loop(capture, 0, touch_words, reinterpret_cast<u_char *>(&tally));
  pcap_close(capture);
  std::printf("%llu frames, %llu words, sum %llu\n", (unsigned long long)tally.frames,
              (unsigned long long)tally.words, (unsigned long long)tally.sum);
  return result == -1 ? 1 : 0;
}
