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

#include "monitor/decimal.hpp"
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

// Room reserved per report line: letter, 20-digit time, queue, 3-digit
// length, two 10-digit counters, five blanks and the newline, plus slack
// for the fixed-size copy of the time's leading digits.
constexpr size_t kMaxReportLine = 1 + 20 + 1 + 3 + 10 + 10 + 5 + 1 + 16;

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

// The event time is base + (word & 0x7FFFF), where base only changes with a
// timestamp record. Its decimal digits above the last eight are therefore
// formatted once per record: base = high * 10^8 + low, and an event adds at
// most 0x7FFFF to low, carrying at most one into high.
struct TimeDigits {
  uint64_t base = 0;
  uint32_t low = 0;      // base % 10^8
  char high[2][16] = {}; // digits of high and of high + 1 ("" for 0)
  uint8_t high_len[2] = {};

  TimeDigits() { set(0); }

  void set(uint64_t new_base) {
    base = new_base;
    low = static_cast<uint32_t>(new_base % 100000000);
    const uint64_t high_part = new_base / 100000000;
    for (int carry = 0; carry < 2; ++carry) {
      const uint64_t h = high_part + static_cast<uint64_t>(carry);
      const char *end = h == 0 ? high[carry] : std::to_chars(high[carry], high[carry] + 16, h).ptr;
      high_len[carry] = static_cast<uint8_t>(end - high[carry]);
    }
  }

  /// The low part of base + event_bits and the carry into the high part.
  uint32_t lowPart(uint32_t event_bits, int *carry) const {
    const uint32_t v = low + event_bits;
    *carry = v >= 100000000 ? 1 : 0;
    return *carry ? v - 100000000 : v;
  }
};

// All ones for the type code of a store (1), of a remove (2).
constexpr uint32_t kStoreMask[4] = {0, ~0u, 0, 0};
constexpr uint32_t kRemoveMask[4] = {0, 0, ~0u, 0};
// One for the type code of a store, of a remove.
constexpr uint32_t kStoreStep[4] = {0, 1, 0, 0};
constexpr uint32_t kRemoveStep[4] = {0, 0, 1, 0};

// The digits of the time state's base, kept with the time state.
TimeDigits time_base_digits;

// One line "T time queue length packets size\n", formatted in place. The
// time's last eight digits and the two counters are formed together.
// p has kMaxReportLine bytes of room; returns the end of the line.
__attribute__((always_inline)) inline char *formatEvent(char *p, const TimeDigits &time_digits,
                                                       char letter, uint32_t event_bits,
                                                       uint32_t queue, uint32_t length,
                                                       uint32_t packets, uint32_t size) {
  *p++ = letter;
  *p++ = ' ';
  int carry;
  const uint32_t time_low = time_digits.lowPart(event_bits, &carry);
  const uint32_t high_len = time_digits.high_len[carry];
  const uint32_t larger = packets > size ? packets : size;
  if (__builtin_expect(high_len == 0 || larger >= 10000, 0)) {
    // Early times (no digits above the last eight) and large counters.
    if (high_len == 0) {
      p = std::to_chars(p, p + 8, time_low).ptr;
    } else {
      memcpy(p, time_digits.high[carry], 16);
      p = decimal::putEightDigits(p + high_len, time_low);
    }
    *p++ = ' ';
    *p++ = static_cast<char>('0' + queue);
    *p++ = ' ';
    p = decimal::putSmallNumber(p, length);
    p = decimal::putTwoNumbers(p, packets, size);
  } else {
    uint64_t time_digits8, counters;
    decimal::fourDigitsOfFour(time_low / 10000, time_low % 10000, packets, size, &time_digits8,
                              &counters);
    memcpy(p, time_digits.high[carry], 16); // the slack of kMaxReportLine takes the excess
    p += high_len;
    memcpy(p, &time_digits8, 8);
    p += 8;
    *p++ = ' ';
    *p++ = static_cast<char>('0' + queue);
    *p++ = ' ';
    p = decimal::putSmallNumber(p, length);
    const uint32_t zp = decimal::kLeadingZeroBits[packets];
    const uint32_t zs = decimal::kLeadingZeroBits[size];
    const uint32_t dp = static_cast<uint32_t>(counters) >> zp;
    const uint32_t ds = static_cast<uint32_t>(counters >> 32) >> zs;
    memcpy(p, &dp, 4);
    p += 4 - zp / 8;
    *p++ = ' ';
    memcpy(p, &ds, 4);
    p += 4 - zs / 8;
  }
  *p++ = '\n';
  return p;
}

// Walks the n words at area. Verbose adds the per-word lines of -V; the
// plain instance is the fast path.
template <bool Verbose>
void decodeEvents(const uint8_t *frame, uint32_t n) {
  // Queue state of this frame only, loaded from its snapshot.
  QueueState q;
  for (int k = 0; k < kQueues; ++k) {
    q.size[k] = loadBe32(frame + kSnapshotOffset + 8 * k);
    q.packets[k] = loadBe32(frame + kSnapshotOffset + 8 * k + 4);
  }
  const uint8_t *const area = frame + kEventAreaOffset;
  uint32_t msb = time_MSB;
  uint32_t lsb = time_LSB;
  // Locals for the loop: stores through the output pointer may alias any
  // global, so globals would be reloaded after every line.
  TimeDigits digits = time_base_digits;
  const uint64_t base = static_cast<uint64_t>(msb) << 32 | lsb;
  if (digits.base != base) {
    digits.set(base); // the time state was set from outside
  }
  char *p = out.data + out.used;
  char *const last_start = out.data + kOutBufferSize - kMaxReportLine;
  // Hands the position back to the buffer around calls that use it.
  const auto sync = [&] { out.used = static_cast<size_t>(p - out.data); };
  const auto resume = [&] { p = out.data + out.used; };

  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = loadBe32(area + 4 * i);
    const uint32_t type = w & kTypeMask;
    if (Verbose) {
      sync();
      out_printf("Payload word: 0x%08x\n", w);
      out_printf("Event type: 0x%08x\n", type);
      resume();
    }
    if (type == 0) {
      if (i + 1 >= n) {
        // The second word was not captured: keep the time we have.
        if (Verbose) {
          sync();
          err_printf("Timestamp record cut off at the end of the frame, skipped\n");
          resume();
        }
        break;
      }
      msb = w & kTimestampHighMask;
      lsb = loadBe32(area + 4 * (i + 1)) & kTimestampLowMask;
      digits.set(static_cast<uint64_t>(msb) << 32 | lsb);
      ++i;
      continue;
    }
    const uint32_t queue = (w >> 27) & 7;
    const uint32_t length = (w >> 19) & 0xFF;
    // Store, remove and drop come in no predictable order: the counters
    // are updated by selection rather than by branches.
    const uint32_t code = type >> 30; // 1 store, 2 remove, 3 drop
    const uint32_t twice = 2 * length;
    const uint32_t added = twice & kStoreMask[code];
    const uint32_t taken = twice & kRemoveMask[code];
    const uint32_t size = q.size[queue] + added; // wraps, as a store does
    q.size[queue] = taken > size ? 0 : size - taken;
    const uint32_t packets = q.packets[queue] + kStoreStep[code];
    q.packets[queue] = kRemoveStep[code] > packets ? 0 : packets - kRemoveStep[code];
    if (__builtin_expect(p > last_start, 0)) {
      sync();
      out_flush();
      resume();
    }
    p = formatEvent(p, digits, "?SRD"[code], w & kEventTimeMask, queue, length,
                    q.packets[queue], q.size[queue]);
  }
  sync();
  time_base_digits = digits;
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
  const uint32_t n = (end - kEventAreaOffset) / 4;
  if (very_verbose) {
    decodeEvents<true>(bytes, n);
  } else {
    decodeEvents<false>(bytes, n);
  }
}

void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes) {
  (void)user;
  decodeFrame(bytes, header->caplen, header->len);
}
