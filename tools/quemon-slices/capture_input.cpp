/*
 * Reads a capture from an open descriptor through libpcap and passes its frames one by one to the
 * pipeline. A custom stdio stream replays the bytes the caller has already consumed, then
 * continues from the descriptor. pcap_loop calls take_frame for each frame, which feeds it on and
 * breaks the loop once the pipeline fails or stops. The state behind both callbacks lives on the
 * stack of read_capture, so stream and pcap handle are closed before it returns; the descriptor
 * itself stays open for the caller.
 */
#include "tools/quemon-slices/capture_input.hpp"

#include <errno.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/bytes/be.hpp"
#include "monitor/decoder.hpp"
#include "monitor/settings.hpp"
#include "tools/quemon-slices/capture_frames.hpp"

namespace {

// The descriptor as a stdio stream for libpcap, with the bytes already
// read put back in front: a pipe cannot be rewound.
struct Source {
  int fd;
  const char *head;
  size_t head_len;
  size_t head_used;
  // Input consumed so far, for the progress display. It starts at head_len because those bytes
  // were read before.
  uint64_t bytes;
};

// One call serves either the head or the descriptor, never both. A short count is fine for stdio,
// and 0 from read() marks the end.
ssize_t source_read(void *cookie, char *buf, size_t size) {
  Source *s = static_cast<Source *>(cookie);
  if (s->head_used < s->head_len) {
    const size_t n = std::min(size, s->head_len - s->head_used);
    memcpy(buf, s->head + s->head_used, n);
    s->head_used += n;
    return static_cast<ssize_t>(n);
  }
  while (true) {
    const ssize_t n = read(s->fd, buf, size);
    if (n >= 0) {
      s->bytes += static_cast<uint64_t>(n);
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

struct Reading {
  FrameFeed feed;
  Progress *progress;
  Source *source;
  pcap_t *pcap;
  uint32_t frames;
};

void take_frame(u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
  Reading *r = reinterpret_cast<Reading *>(user);
  // Both cases end the loop the same way; read_capture tells them apart afterwards by feed.failed.
  if (feed_frame(&r->feed, bytes, header->caplen, header->len) != 0 || r->feed.pipeline->stop) {
    pcap_breakloop(r->pcap);
  }
  // Ticks on every 256th frame. The counter may wrap, since 2^32 is a multiple of 256.
  if ((++r->frames & 255) == 0) {
    progress_tick(r->progress, r->feed.pipeline->events, r->source->bytes);
  }
}

}  // namespace

bool is_capture_magic(const unsigned char *b, size_t len) {
  if (len < 4) return false;
  const uint32_t be = load_be32(b);
  // The pcapng number reads the same in either byte order, so one value is enough.
  return be == 0xA1B2C3D4 || be == 0xD4C3B2A1 ||  // microseconds
         be == 0xA1B23C4D || be == 0x4D3CB2A1 ||  // nanoseconds
         be == 0x0A0D0D0A;                        // pcapng section header
}

int read_capture(int fd, const std::string &name, const char *head, size_t head_len,
                 uint16_t ethertype, Pipeline *pipeline, Progress *progress, std::string *error) {
  Source source = {fd, head, head_len, 0, head_len};
  cookie_io_functions_t io = {};
  // With no close callback, closing the stream leaves fd open.
  io.read = source_read;
  FILE *stream = fopencookie(&source, "r", io);
  if (stream == nullptr) {
    *error = name + ": " + strerror(errno);
    return -1;
  }
  setvbuf(stream, nullptr, _IOFBF, 1 << 20);
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *pcap = pcap_fopen_offline(stream, errbuf);
  if (pcap == nullptr) {
    // libpcap takes over the stream only on success, so here it is closed directly.
    fclose(stream);
    *error = name + ": not a capture file libpcap can read: " + errbuf;
    return -1;
  }
  cap_ethertype = ethertype;
  // Frames are taken as quemon takes them: a link type it refuses is refused.
  if (!link_layout_of(pcap_datalink(pcap), &link_layout)) {
    const char *type = pcap_datalink_val_to_name(pcap_datalink(pcap));
    *error = name + ": cannot decode link type " + (type != nullptr ? type : "unknown") +
             ": only Ethernet and Linux cooked captures";
    pcap_close(pcap);  // closes the stream too
    return -1;
  }
  pipeline->delay_frames = true;
  Reading r = {{}, progress, &source, pcap, 0};
  r.feed.pipeline = pipeline;
  r.feed.layout = link_layout;
  r.feed.ethertype = ethertype;
  r.feed.error = error;
  const int result = pcap_loop(pcap, -1, take_frame, reinterpret_cast<u_char *>(&r));
  int status = 0;
  // Checked first, because the feed was given the same error string and a broken loop is not
  // PCAP_ERROR. A plain stop therefore returns 0.
  if (r.feed.failed) {
    status = -1;
  } else if (result == PCAP_ERROR) {
    *error = name + ": " + pcap_geterr(pcap);
    status = -1;
  }
  // The text from pcap_geterr belongs to the handle, so it is copied into *error before this.
  pcap_close(pcap);  // closes the stream too
  return status;
}
