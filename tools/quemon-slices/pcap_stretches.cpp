#include "tools/quemon-slices/pcap_stretches.hpp"

#include <errno.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lib/bytes/be.hpp"

namespace {

constexpr size_t kFileHeaderBytes = kPcapFileHeaderBytes;
constexpr size_t kRecordHeaderBytes = kPcapRecordHeaderBytes;
constexpr uint32_t kMostCaptured = kPcapMostCaptured;
// The least a read asks for.
constexpr size_t kLeastRead = size_t{64} << 10;

uint32_t load_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t field(const PcapStretches &p, const uint8_t *at) {
  // A file written on a little-endian machine reads little-endian unless swapped.
  return p.swapped ? load_be32(at) : load_le32(at);
}

// One read(2), retried on EINTR: bytes read, 0 at the end, -1 on error.
ssize_t read_fd(int fd, uint8_t *to, size_t room) {
  while (true) {
    const ssize_t n = read(fd, to, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t read_some(const PcapStretches &p, uint8_t *to, size_t room) {
  return p.read_fn != nullptr ? p.read_fn(p.read_ctx, to, room) : read_fd(p.fd, to, room);
}

}  // namespace

bool is_classic_pcap(const unsigned char *b, size_t len) {
  if (len < 4) return false;
  const uint32_t be = load_be32(b);
  return be == 0xA1B2C3D4 || be == 0xD4C3B2A1 || be == 0xA1B23C4D || be == 0x4D3CB2A1;
}

int pcap_read_file_header(const uint8_t *bytes, size_t len, PcapFileHeader *out, std::string *why) {
  // libpcap judges the header, so that a file it refuses is refused in its
  // words; it sees only these bytes.
  uint8_t copy[kFileHeaderBytes];
  const size_t have = std::min(len, sizeof copy);
  memcpy(copy, bytes, have);
  FILE *stream = fmemopen(copy, have, "r");
  if (stream == nullptr) {
    *why = strerror(errno);
    return -1;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *pcap = pcap_fopen_offline(stream, errbuf);
  if (pcap == nullptr) {
    fclose(stream);
    *why = std::string("not a capture file libpcap can read: ") + errbuf;
    return -1;
  }
  const int dlt = pcap_datalink(pcap);
  if (!link_layout_of(dlt, &out->layout)) {
    const char *type = pcap_datalink_val_to_name(dlt);
    *why = std::string("cannot decode link type ") + (type != nullptr ? type : "unknown") +
           ": only Ethernet and Linux cooked captures";
    pcap_close(pcap);
    return -1;
  }
  out->swapped = pcap_is_swapped(pcap) != 0;
  const int snaplen = pcap_snapshot(pcap);
  out->snaplen = snaplen <= 0 || static_cast<uint32_t>(snaplen) > kMostCaptured
                     ? kMostCaptured
                     : static_cast<uint32_t>(snaplen);
  pcap_close(pcap);  // closes the memory stream too
  return 0;
}

std::string pcap_refused_length_text(uint32_t caplen, uint32_t snaplen) {
  return "invalid packet capture length " + std::to_string(caplen) + ", bigger than snaplen of " +
         std::to_string(snaplen);
}

std::string pcap_cut_header_text(size_t got) {
  return "truncated dump file; tried to read 16 header bytes, only got " + std::to_string(got);
}

std::string pcap_cut_record_text(uint32_t caplen, size_t got) {
  return "truncated dump file; tried to read " + std::to_string(caplen) +
         " captured bytes, only got " + std::to_string(got);
}

int pcap_stretches_open(PcapStretches *p, int fd, const std::string &name, const char *head,
                        size_t head_len, uint16_t ethertype, std::string *error) {
  p->fd = fd;
  p->name = name;
  p->ethertype = ethertype;
  p->read = head_len;
  uint8_t header[kFileHeaderBytes];
  size_t have = head_len < sizeof header ? head_len : sizeof header;
  memcpy(header, head, have);
  while (have < sizeof header) {
    const ssize_t n = read_some(*p, header + have, sizeof header - have);
    if (n < 0) {
      *error = name + ": " + strerror(errno);
      return -1;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    p->read += static_cast<uint64_t>(n);
  }
  PcapFileHeader h;
  std::string why;
  if (pcap_read_file_header(header, have, &h, &why) != 0) {
    *error = name + ": " + why;
    return -1;
  }
  p->layout = h.layout;
  p->swapped = h.swapped;
  p->snaplen = h.snaplen;
  // Bytes of the head beyond the file header are the first record's.
  if (head_len > kFileHeaderBytes) {
    p->carry.assign(reinterpret_cast<const uint8_t *>(head) + kFileHeaderBytes,
                    reinterpret_cast<const uint8_t *>(head) + head_len);
  }
  return 0;
}

// Room for a stretch and for a record beyond it, so that the buffer never
// grows while a stretch is read: its allocator, which leaves new bytes
// unzeroed, would copy them one by one.
size_t stretch_room(size_t target_bytes) {
  return target_bytes + 2 * (kRecordHeaderBytes + size_t{kMostCaptured});
}

void pcap_stretch_prepare(CaptureStretch *out, size_t target_bytes) {
  StretchBytes &b = out->bytes;
  if (b.capacity() >= stretch_room(target_bytes)) return;
  b.reserve(stretch_room(target_bytes));
  // A byte in each page the stretch's reads will fill.
  const size_t touched = std::min(b.capacity(), target_bytes + kLeastRead);
  const size_t kept = b.size();
  b.resize(touched);
  for (size_t at = kept; at < touched; at += 4096) b[at] = 0;
  b.resize(kept);
}

int pcap_stretches_next(PcapStretches *p, size_t target_bytes, bool eager, CaptureStretch *out,
                        std::string *error) {
  if (!p->failure.empty()) {
    *error = p->failure;
    return -1;
  }
  // The stretch's buffer is reused as it is, so that its pages stay
  // mapped from one stretch to the next.
  StretchBytes &b = out->bytes;
  b.reserve(stretch_room(target_bytes));
  b.resize(p->carry.size());
  if (!p->carry.empty()) memcpy(b.data(), p->carry.data(), p->carry.size());
  p->carry.clear();
  out->frames.clear();
  size_t walked = 0;  // bytes of b holding whole records found so far
  std::string failure;
  // Records are found as the bytes come; a record's bytes beyond the
  // snapshot length are dropped from b where they lie.
  while (failure.empty()) {
    while (walked < target_bytes) {
      if (b.size() - walked < kRecordHeaderBytes) break;
      const uint8_t *h = b.data() + walked;
      const uint32_t caplen = field(*p, h + 8);
      const uint32_t len = field(*p, h + 12);
      if (caplen > kMostCaptured) {
        failure = p->name + ": " + pcap_refused_length_text(caplen, p->snaplen);
        break;
      }
      if (b.size() - walked - kRecordHeaderBytes < caplen) break;
      const uint32_t kept = caplen < p->snaplen ? caplen : p->snaplen;
      out->frames.push_back({static_cast<uint32_t>(walked + kRecordHeaderBytes), kept, len});
      if (kept < caplen) {
        const size_t from = walked + kRecordHeaderBytes + kept;
        b.erase(b.begin() + static_cast<ptrdiff_t>(from),
                b.begin() + static_cast<ptrdiff_t>(from + (caplen - kept)));
      }
      walked += kRecordHeaderBytes + kept;
    }
    const bool enough = walked >= target_bytes || (eager && !out->frames.empty());
    if (!failure.empty() || enough || p->at_end) break;
    // Room for the rest of the stretch, or for a part of the record in
    // the way: what is read beyond the stretch's last record is copied on
    // into the next stretch.
    const size_t want = walked >= target_bytes ? 0 : target_bytes - walked;
    const size_t room = std::max<size_t>(want, kLeastRead);
    const size_t old = b.size();
    b.resize(old + room);
    const ssize_t n = read_some(*p, b.data() + old, room);
    if (n < 0) {
      failure = p->name + ": " + strerror(errno);
      b.resize(old);
      break;
    }
    b.resize(old + static_cast<size_t>(n));
    p->read += static_cast<uint64_t>(n);
    if (n == 0) p->at_end = true;
  }
  // At the end, bytes beyond the records taken are a record cut short,
  // unless the stretch was full before it.
  if (failure.empty() && p->at_end && walked < b.size() && walked < target_bytes) {
    const size_t left = b.size() - walked;
    failure = p->name + ": " +
              (left < kRecordHeaderBytes ? pcap_cut_header_text(left)
                                         : pcap_cut_record_text(field(*p, b.data() + walked + 8),
                                                                left - kRecordHeaderBytes));
  }
  if (!failure.empty()) {
    // The whole frames before the fault still come out; the fault with
    // the next call.
    p->failure = failure;
    p->carry.clear();
    if (out->frames.empty()) {
      *error = failure;
      return -1;
    }
  } else {
    p->carry.assign(b.begin() + static_cast<ptrdiff_t>(walked), b.end());
  }
  b.resize(walked);
  if (out->frames.empty()) return 0;
  out->index = p->next_index++;
  out->start = p->time;
  out->read_to = p->read - p->carry.size();
  // The time state after this stretch: its last frame with a record.
  for (size_t k = out->frames.size(); k-- > 0;) {
    const StretchFrame &f = out->frames[k];
    if (frame_last_stamp(b.data() + f.offset, f.caplen, f.len, p->layout, p->ethertype, &p->time)) {
      break;
    }
  }
  return 1;
}
