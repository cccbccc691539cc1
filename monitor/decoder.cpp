// Event frame, as the board sends it (multi-byte fields big-endian):
//
//   0              12       14                 48                  112
//   +--------------+--------+------------------+-------------------+----------
//   | dst, src MAC | EthTyp | (not interpreted)| snapshot 8 x 8 B  | event words
//   +--------------+--------+------------------+-------------------+----------
//   snapshot entry k at 48 + 8k: queue_size (32) then queue_packets (32)
//   event area: n = (end - 112) / 4 words, end = min(wire, captured length)
//
// Event word:
//
//    31 30 29  27 26        19 18                    0
//   +-----+------+------------+-----------------------+
//   |type |queue |   length   |   time bits 18..0     |   type 01 S, 10 R, 11 D
//   +-----+------+------------+-----------------------+
//
// Timestamp record (type 00), two words:
//
//   word 1: | 00 | time bits 61..32 (30)                     |
//   word 2: | time bits 31..19 (13) | ignored (19)           |

#include "monitor/decoder.hpp"

#include <endian.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

uint32_t time_MSB = 0;
uint32_t time_LSB = 0;

namespace {

constexpr uint32_t kEtherTypeOffset = 12;
constexpr uint32_t kEtherTypeEnd = 14;
constexpr uint32_t kSnapshotOffset = 48;
constexpr uint32_t kEventAreaOffset = 112;
constexpr int kQueues = 8;

constexpr uint32_t kTypeMask = 0xC0000000;
constexpr uint32_t kTimestampHighMask = 0x3FFFFFFF;
constexpr uint32_t kTimestampLowMask = 0xFFF80000;
constexpr uint32_t kEventTimeMask = 0x0007FFFF;

// Longest report line: letter, 20-digit time, queue, 3-digit length, two
// 10-digit counters, five blanks and the newline.
constexpr size_t kMaxReportLine = 1 + 20 + 1 + 3 + 10 + 10 + 5 + 1;

// Callers have checked that the bytes lie inside the captured frame.
inline uint32_t loadBe32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return be32toh(v);
}

inline uint16_t loadBe16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return be16toh(v);
}

struct QueueState {
  uint32_t size[kQueues];
  uint32_t packets[kQueues];
};

// "[%04u] %02x %02x %02x %02x" per four bytes below end; a last line with
// fewer than four bytes shows only the bytes that were captured.
void dumpFrame(const uint8_t *bytes, uint32_t end) {
  for (uint32_t off = 0; off < end; off += 4) {
    char line[64];
    int n = snprintf(line, sizeof line, "[%04u]", off);
    for (uint32_t k = off; k < off + 4 && k < end; ++k) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", bytes[k]);
    }
    line[n++] = '\n';
    out_write(line, static_cast<size_t>(n));
  }
}

// One line "T time queue length packets size\n", formatted in place.
inline void printEvent(char letter, uint64_t time, uint32_t queue, uint32_t length,
                       uint32_t packets, uint32_t size) {
  char *p = out_reserve(kMaxReportLine);
  char *const limit = p + kMaxReportLine;
  *p++ = letter;
  *p++ = ' ';
  p = std::to_chars(p, limit, time).ptr;
  *p++ = ' ';
  *p++ = static_cast<char>('0' + queue);
  *p++ = ' ';
  p = std::to_chars(p, limit, length).ptr;
  *p++ = ' ';
  p = std::to_chars(p, limit, packets).ptr;
  *p++ = ' ';
  p = std::to_chars(p, limit, size).ptr;
  *p++ = '\n';
  out_commit(p);
}

// Walks the n words at area. Verbose adds the per-word lines of -V; the
// plain instance is the fast path.
template <bool Verbose>
void decodeEvents(const uint8_t *area, uint32_t n, QueueState &q) {
  uint32_t msb = time_MSB;
  uint32_t lsb = time_LSB;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = loadBe32(area + 4 * i);
    const uint32_t type = w & kTypeMask;
    if (Verbose) {
      out_printf("Payload word: 0x%08x\n", w);
      out_printf("Event type: 0x%08x\n", type);
    }
    if (type == 0) {
      if (i + 1 >= n) {
        // The second word was not captured: keep the time we have.
        if (Verbose) {
          err_printf("Timestamp record cut off at the end of the frame, skipped\n");
        }
        break;
      }
      msb = w & kTimestampHighMask;
      lsb = loadBe32(area + 4 * (i + 1)) & kTimestampLowMask;
      ++i;
      continue;
    }
    const uint32_t queue = (w >> 27) & 7;
    const uint32_t length = (w >> 19) & 0xFF;
    char letter;
    if (type == 0x40000000) {
      letter = 'S';
      q.packets[queue] += 1;
      q.size[queue] += 2 * length;
    } else if (type == 0x80000000) {
      letter = 'R';
      q.size[queue] = 2 * length > q.size[queue] ? 0 : q.size[queue] - 2 * length;
      if (q.packets[queue] != 0) {
        q.packets[queue] -= 1;
      }
    } else {
      letter = 'D';
    }
    const uint64_t time = (static_cast<uint64_t>(msb) << 32) | (lsb | (w & kEventTimeMask));
    printEvent(letter, time, queue, length, q.packets[queue], q.size[queue]);
  }
  time_MSB = msb;
  time_LSB = lsb;
}

} // namespace

void decodeFrame(const uint8_t *bytes, uint32_t caplen, uint32_t len) {
  if (caplen < kEtherTypeEnd) {
    if (very_verbose) {
      err_printf("Frame of %u captured bytes has no EtherType, skipped\n", caplen);
    }
    return;
  }
  const uint16_t ethertype = loadBe16(bytes + kEtherTypeOffset);
  if (ethertype != cap_ethertype) {
    if (very_verbose) {
      err_printf("Ethertype 0x%04x doesn't match desired ethertype 0x%04x\n", ethertype,
                 cap_ethertype);
    }
    return;
  }
  // Everything below reads only bytes before end.
  const uint32_t end = len < caplen ? len : caplen;
  if (very_verbose && len != 0) {
    dumpFrame(bytes, end);
  }
  if (end < kEventAreaOffset) {
    if (very_verbose) {
      err_printf("Event frame of %u bytes (%u captured) is shorter than its 112-byte "
                 "snapshot, skipped\n",
                 len, caplen);
    }
    return;
  }
  QueueState q;
  for (int k = 0; k < kQueues; ++k) {
    q.size[k] = loadBe32(bytes + kSnapshotOffset + 8 * k);
    q.packets[k] = loadBe32(bytes + kSnapshotOffset + 8 * k + 4);
  }
  const uint32_t n = (end - kEventAreaOffset) / 4;
  if (very_verbose) {
    decodeEvents<true>(bytes + kEventAreaOffset, n, q);
  } else {
    decodeEvents<false>(bytes + kEventAreaOffset, n, q);
  }
}

void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes) {
  (void)user;
  decodeFrame(bytes, header->caplen, header->len);
}
