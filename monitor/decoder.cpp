// Decoding by the frame layout of lib/event-frame/event_frame_layout.hpp.
// One walk over the event words (time rebuild, queue counters) serves two
// outputs: report lines formatted straight into the output buffer, and
// QueueEvent records handed to a caller's sink.

#include "monitor/decoder.hpp"

#include <stdio.h>
#include <string.h>

#include <charconv>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"
#include "monitor/decimal.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

uint32_t time_MSB = 0;
uint32_t time_LSB = 0;
bool time_from_record = false;
LinkLayout link_layout = kEthernetLayout;

namespace {

using namespace event_frame;

// Room reserved per report line: letter, 20-digit time, queue, 3-digit
// length, two 10-digit counters, five blanks and the newline, plus slack
// for the fixed-size copy of the time's leading digits.
constexpr size_t kMaxReportLine = 1 + 20 + 1 + 3 + 10 + 10 + 5 + 1 + 16;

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

// The report-line output of the walk: lines formatted in place into the
// output buffer. Verbose adds the per-word lines of -V; the plain instance
// is the fast path. Kept in locals for the walk: stores through the output
// pointer may alias any global, so globals would be reloaded after every
// line.
template <bool Verbose>
struct TextOutput {
  TimeDigits digits = time_base_digits;
  char *p = out.data + out.used;
  char *const last_start = out.data + kOutBufferSize - kMaxReportLine;

  // Hands the position back to the buffer around calls that use it.
  void sync() { out.used = static_cast<size_t>(p - out.data); }
  void resume() { p = out.data + out.used; }

  void begin(uint64_t base) {
    if (digits.base != base) {
      digits.set(base); // the time state was set from outside
    }
  }
  void word(uint32_t w) {
    if (Verbose) {
      sync();
      out_printf("Payload word: 0x%08x\n", w);
      out_printf("Event type: 0x%08x\n", w & kTypeMask);
      resume();
    }
  }
  void cutStamp() {
    if (Verbose) {
      sync();
      err_printf("Timestamp record cut off at the end of the frame, skipped\n");
      resume();
    }
  }
  void stamp(uint64_t base) { digits.set(base); }
  void event(uint32_t code, uint32_t event_bits, uint32_t queue, uint32_t length,
             uint32_t packets, uint32_t size) {
    if (__builtin_expect(p > last_start, 0)) {
      sync();
      out_flush();
      resume();
    }
    p = formatEvent(p, digits, "?SRD"[code], event_bits, queue, length, packets, size);
  }
  void end() {
    sync();
    time_base_digits = digits;
  }
};

// The record output of the walk: each event to the caller's sink.
struct RecordOutput {
  QueueEventSink sink;
  void *ctx;
  uint64_t base = 0;
  bool early = false;

  void begin(uint64_t time_base) {
    base = time_base;
    early = !time_from_record;
  }
  void word(uint32_t) {}
  void cutStamp() {}
  void stamp(uint64_t time_base) {
    base = time_base;
    early = false;
  }
  void event(uint32_t code, uint32_t event_bits, uint32_t queue, uint32_t length,
             uint32_t packets, uint32_t size) {
    const QueueEvent e = {"?SRD"[code],        static_cast<uint8_t>(queue), length,
                          base | event_bits, early, packets, size};
    sink(e, ctx);
  }
  void end() {}
};

// Walks the n event words at frame + area_offset, the snapshot lying at
// frame + snapshot_offset, and hands every record and event to output.
template <class Output>
__attribute__((always_inline)) inline void walkEvents(const uint8_t *snapshot,
                                                      const uint8_t *area, uint32_t n,
                                                      Output &output) {
  // Queue state of this frame only, loaded from its snapshot.
  QueueState q;
  for (int k = 0; k < kQueues; ++k) {
    q.size[k] = load_be32(snapshot + kSnapshotEntryBytes * k);
    q.packets[k] = load_be32(snapshot + kSnapshotEntryBytes * k + 4);
  }
  uint32_t msb = time_MSB;
  uint32_t lsb = time_LSB;
  bool stamped = time_from_record;
  output.begin(static_cast<uint64_t>(msb) << 32 | lsb);

  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = load_be32(area + kWordBytes * i);
    output.word(w);
    const uint32_t code = w >> kTypeShift; // 0 record, 1 store, 2 remove, 3 drop
    if (code == kStamp) {
      if (i + 1 >= n) {
        // The second word was not captured: keep the time we have.
        output.cutStamp();
        break;
      }
      msb = w & kStampHighMask;
      lsb = load_be32(area + kWordBytes * (i + 1)) & kStampLowMask;
      stamped = true;
      output.stamp(static_cast<uint64_t>(msb) << 32 | lsb);
      ++i;
      continue;
    }
    const uint32_t queue = (w >> kQueueShift) & kQueueMask;
    const uint32_t length = (w >> kLengthShift) & kLengthMask;
    // Store, remove and drop come in no predictable order: the counters
    // are updated by selection rather than by branches.
    const uint32_t twice = 2 * length;
    const uint32_t added = twice & kStoreMask[code];
    const uint32_t taken = twice & kRemoveMask[code];
    const uint32_t size = q.size[queue] + added; // wraps, as a store does
    q.size[queue] = taken > size ? 0 : size - taken;
    const uint32_t packets = q.packets[queue] + kStoreStep[code];
    q.packets[queue] = kRemoveStep[code] > packets ? 0 : packets - kRemoveStep[code];
    output.event(code, w & kEventTimeMask, queue, length, q.packets[queue], q.size[queue]);
  }
  output.end();
  time_MSB = msb;
  time_LSB = lsb;
  time_from_record = stamped;
}

// The checks before the walk, common to both outputs: the EtherType, and a
// whole snapshot inside both lengths. Returns the number of event words, or
// -1 for a frame to skip; *snapshot and *area point into bytes.
int32_t locateEvents(const uint8_t *bytes, uint32_t caplen, uint32_t len, bool verbose,
                     const uint8_t **snapshot, const uint8_t **area) {
  const LinkLayout layout = link_layout;
  if (caplen < layout.ethertype_offset + 2) {
    if (verbose) {
      err_printf("Frame of %u captured bytes has no EtherType, skipped\n", caplen);
    }
    return -1;
  }
  const uint16_t ethertype = load_be16(bytes + layout.ethertype_offset);
  if (ethertype != cap_ethertype) {
    if (verbose) {
      err_printf("Ethertype 0x%04x doesn't match desired ethertype 0x%04x\n", ethertype,
                 cap_ethertype);
    }
    return -1;
  }
  // Everything below reads only bytes before end.
  const uint32_t end = len < caplen ? len : caplen;
  if (verbose && len != 0) {
    dumpFrame(bytes, end);
  }
  const uint32_t shift = layout.payload_offset - kEthernetHeaderBytes;
  const uint32_t area_offset = kEventAreaOffset + shift;
  if (end < area_offset) {
    if (verbose) {
      err_printf("Event frame of %u bytes (%u captured) is shorter than its 112-byte "
                 "snapshot, skipped\n",
                 len, caplen);
    }
    return -1;
  }
  *snapshot = bytes + kSnapshotOffset + shift;
  *area = bytes + area_offset;
  return static_cast<int32_t>((end - area_offset) / kWordBytes);
}

} // namespace

void decodeFrame(const uint8_t *bytes, uint32_t caplen, uint32_t len) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n = locateEvents(bytes, caplen, len, very_verbose, &snapshot, &area);
  if (n < 0) {
    return;
  }
  if (very_verbose) {
    TextOutput<true> output;
    walkEvents(snapshot, area, static_cast<uint32_t>(n), output);
  } else {
    TextOutput<false> output;
    walkEvents(snapshot, area, static_cast<uint32_t>(n), output);
  }
}

void decodeFrameEvents(const uint8_t *bytes, uint32_t caplen, uint32_t len, QueueEventSink sink,
                       void *ctx) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n = locateEvents(bytes, caplen, len, false, &snapshot, &area);
  if (n < 0) {
    return;
  }
  RecordOutput output{sink, ctx};
  walkEvents(snapshot, area, static_cast<uint32_t>(n), output);
}

void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes) {
  (void)user;
  decodeFrame(bytes, header->caplen, header->len);
}
