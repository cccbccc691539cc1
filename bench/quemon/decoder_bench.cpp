// The decoder alone: loads a capture into memory, then decodes it again and
// again into an output that goes to /dev/null (no writer thread, no file
// reads), and prints the best and the median time per event. It isolates
// the decoder from the reading and the writing that quemon_bench measures
// with it, for work on the decoder itself.
//
// Usage: quemon_decoder_bench FILE [ROUNDS]   (ROUNDS: 1..1000, default 15)
#include <fcntl.h>
#include <pcap/pcap.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "monitor/decoder.hpp"
#include "monitor/outbuf.hpp"

namespace {

struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t len;
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 15;
  if (argc < 2 || argc > 3 || rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *capture = pcap_open_offline(argv[1], errbuf);
  if (capture == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  if (!link_layout_of(pcap_datalink(capture), &link_layout)) {
    std::fprintf(stderr, "%s: not a link type quemon decodes\n", argv[1]);
    return 1;
  }
  std::vector<Frame> frames;
  pcap_pkthdr *header;
  const u_char *data;
  while (pcap_next_ex(capture, &header, &data) == 1) {
    frames.push_back({std::vector<uint8_t>(data, data + header->caplen), header->len});
  }
  pcap_close(capture);
  out.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out.fd < 0) {
    std::perror("/dev/null");
    return 1;
  }

  std::vector<double> seconds;
  uint64_t lines = 0;
  for (int r = 0; r < rounds; ++r) {
    time_MSB = time_LSB = 0;  // every round decodes the capture as quemon would
    time_from_record = false;
    const uint64_t before = out_lines_flushed();
    const double start = now();
    for (const Frame &f : frames) {
      decode_frame(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.len);
    }
    out_flush();
    seconds.push_back(now() - start);
    lines = out_lines_flushed() - before;
  }
  std::sort(seconds.begin(), seconds.end());
  const double best = seconds.front(), median = seconds[seconds.size() / 2];
  std::printf(
      "%zu frames, %llu lines, %d rounds: best %.4f s (%.2f ns/event, %.1f M events/s), "
      "median %.4f s (%.2f ns/event)\n",
      frames.size(), static_cast<unsigned long long>(lines), rounds, best,
      best / double(lines) * 1e9, double(lines) / best / 1e6, median, median / double(lines) * 1e9);
  return 0;
}
