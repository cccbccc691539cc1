// Decoding by the frame layout of lib/event-frame/event_frame_layout.hpp.
// One walk over the event words (time rebuild, queue counters) serves two
// outputs: report lines formatted straight into the output buffer, and
// QueueEvent records handed to a caller's sink.

#include "monitor/decoder.hpp"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"
#include "monitor/decimal.hpp"
#include "monitor/event_walk.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

uint32_t time_MSB = 0;
uint32_t time_LSB = 0;
bool time_from_record = false;
LinkLayout link_layout = kEthernetLayout;

namespace {

using namespace event_frame;
using event_walk::kCodeSign;
using event_walk::walk_events;

// Room reserved per report line: letter, 20-digit time, queue, 3-digit
// length, two 10-digit counters, five blanks and the newline, plus slack
// for the fixed-size stores past a field's end (the 16-byte copy of the
// time's leading digits, the 4- and 8-byte digit words).
constexpr size_t kMaxReportLine = 1 + 20 + 1 + 3 + 10 + 10 + 5 + 1 + 16;

// "[%04u] %02x %02x %02x %02x" per four bytes below end; a last line with
// fewer than four bytes shows only the bytes that were captured.
void dump_frame(const uint8_t *bytes, uint32_t end) {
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
// timestamp record: base = high * 10^8 + low. The digits of high are
// formatted only when a record brings another high: records come every few
// events, and 10^8 time units are about 190 windows of 2^19, so most
// records keep it. An event adds at most 0x7FFFF to low; the rare carry
// into high is written where it happens.
struct TimeDigits {
  uint64_t base = 0;
  uint64_t high = 0;      // base / 10^8
  uint32_t low = 0;       // base % 10^8
  uint32_t high_len = 0;  // digits of high; none for 0
  // low + event bits below this take the plain way: leading digits, then
  // eight. 10^8 (no carry) when high has digits, 0 when it has none.
  uint32_t plain_limit = 0;
  char high_text[16] = {};  // the digits, copied 16 bytes at a time

  __attribute__((always_inline)) void set(uint64_t new_base) {
    base = new_base;
    const uint64_t h = new_base / 100000000;
    low = static_cast<uint32_t>(new_base - h * 100000000);
    if (__builtin_expect(h != high, 0)) {
      high = h;
      high_len =
          h == 0
              ? 0
              : static_cast<uint32_t>(std::to_chars(high_text, high_text + 16, h).ptr - high_text);
      plain_limit = h == 0 ? 0 : 100000000;
    }
  }
};

// The digits of the time state's base, kept with the time state.
TimeDigits time_base_digits;

// Every table of the walk in one object: the loop reaches each of them
// from one base register, where separate tables would take a register, or
// an address computed again, each.
struct LineTables {
  decimal::Tables digits;
  // For the word's bits 29..19 (queue << 8 | length): " queue length " in
  // the low bytes, in memory order, and their count in the top byte.
  std::array<uint64_t, 8 * 256> queue_length_text;
  // "S ", "R " and "D " by type code, as little-endian words.
  uint16_t letter_blank[4];
  // Per type code, the step of a queue's counters: a store adds, a remove
  // takes away, a drop leaves them (the record code has no event).
  int8_t code_sign[4];
};

constexpr LineTables make_line_tables() {
  LineTables t{decimal::make_tables(),
               {},
               {'?' | ' ' << 8, 'S' | ' ' << 8, 'R' | ' ' << 8, 'D' | ' ' << 8},
               {0, 1, -1, 0}};
  for (uint32_t queue = 0; queue < 8; ++queue) {
    for (uint32_t length = 0; length < 256; ++length) {
      char text[8] = {' ', static_cast<char>('0' + queue), ' '};
      int n = 3;
      if (length >= 100) text[n++] = static_cast<char>('0' + length / 100);
      if (length >= 10) text[n++] = static_cast<char>('0' + length / 10 % 10);
      text[n++] = static_cast<char>('0' + length % 10);
      text[n++] = ' ';
      uint64_t packed = 0;
      for (int k = 0; k < n; ++k) packed |= uint64_t{static_cast<uint8_t>(text[k])} << (8 * k);
      t.queue_length_text[queue << 8 | length] = packed | static_cast<uint64_t>(n) << 56;
    }
  }
  return t;
}

constexpr LineTables kLineTables = make_line_tables();

// The times put_time leaves out: a carry into the leading digits, and times
// below 10^8, which have no leading digits and no padding in the last eight.
__attribute__((always_inline)) inline char *put_rare_time(char *p, const TimeDigits &time_digits,
                                                          uint32_t time_low,
                                                          const decimal::Tables &t) {
  if (time_low >= 100000000) {
    p = std::to_chars(p, p + 20, time_digits.high + 1).ptr;
    return decimal::put_eight_digits(p, time_low - 100000000, t);
  }
  return decimal::put_number_below_10e8(p, time_low, t);
}

// Writes the time of an event, time_low = low + its bits: the leading
// digits kept with the time state, then the last eight.
__attribute__((always_inline)) inline char *put_time(char *p, const TimeDigits &time_digits,
                                                     uint32_t time_low, const decimal::Tables &t) {
  if (__builtin_expect(time_low < time_digits.plain_limit, 1)) {
    memcpy(p, time_digits.high_text, 16);  // the slack of kMaxReportLine takes the excess
    return decimal::put_eight_digits(p + time_digits.high_len, time_low, t);
  }
  return put_rare_time(p, time_digits, time_low, t);
}

// One line "T time queue length packets size\n", formatted in place from
// tables; queue_length is the word's bits 29..19. The line is a fixed format:
// quemon-slices' line parser (report_line.cpp), quemon-top and the expected
// outputs of tests/quemon-golden read it, so it changes with all of them.
// p has kMaxReportLine bytes of room; returns the end of the line.
__attribute__((always_inline)) inline char *format_event(char *p, const TimeDigits &time_digits,
                                                         const LineTables &t, uint32_t code,
                                                         uint32_t event_bits, uint32_t queue_length,
                                                         uint64_t packets, uint64_t size) {
  memcpy(p, &t.letter_blank[code], 2);
  p = put_time(p + 2, time_digits, time_digits.low + event_bits, t.digits);
  const uint64_t queue_length_text = t.queue_length_text[queue_length];
  memcpy(p, &queue_length_text, 8);
  p += queue_length_text >> 56;
  p = decimal::put_number_and_blank(p, packets, t.digits);
  p = decimal::put_number_and_blank(p, size, t.digits);
  p[-1] = '\n';  // in place of the blank
  return p;
}

// The two outputs of the walk. Each keeps a cursor that the walk holds in a
// local and passes through every call (the text output's place in the
// output buffer; unused by the record output): kept in the output object,
// it would live in memory, and stores through the output pointer may alias
// any global, so it would be reloaded after every line.

// Report lines formatted in place into the output buffer. Verbose adds the
// per-word lines of -V; the plain instance is the fast path.
template <bool Verbose>
struct TextOutput {
  TimeDigits digits = time_base_digits;
  size_t lines_added = 0;  // lines of this frame already in out.lines

  char *begin(uint64_t base, bool) {
    if (digits.base != base) {
      digits.set(base);  // the time state was set from outside
    }
    return out.data + out.used;
  }
  // Hands the buffer's state back to out before anything else writes;
  // lines: report lines of this frame formed so far.
  void settle(char *p, size_t lines) {
    out.used = static_cast<size_t>(p - out.data);
    out.lines += lines - lines_added;
    lines_added = lines;
  }
  char *word(char *p, uint32_t w, size_t lines) {
    if (Verbose) {
      settle(p, lines);
      out_printf("Payload word: 0x%08x\n", w);
      out_printf("Event type: 0x%08x\n", w & kTypeMask);
      p = out.data + out.used;
    }
    return p;
  }
  char *cut_stamp(char *p, size_t lines) {
    if (Verbose) {
      settle(p, lines);
      err_printf("Timestamp record cut off at the end of the frame, skipped\n");
      p = out.data + out.used;
    }
    return p;
  }
  __attribute__((always_inline)) void stamp(uint64_t base) { digits.set(base); }
  // Room for `count` more report lines.
  char *reserve(char *p, size_t count, size_t lines) {
    if (static_cast<size_t>(out.data + kOutBufferSize - p) < count * kMaxReportLine) {
      settle(p, lines);
      out_flush();
      p = out.data + out.used;
    }
    return p;
  }
  const int8_t *code_signs() const { return kLineTables.code_sign; }
  __attribute__((always_inline)) char *event(char *p, size_t lines, uint32_t code,
                                             uint32_t event_bits, uint32_t queue_length,
                                             uint64_t packets, uint64_t size,
                                             event_walk::QueueCounters) {
    if (Verbose) {
      p = reserve(p, 1, lines);  // the -V lines take room that reserve did not see
    }
    return format_event(p, digits, kLineTables, code, event_bits, queue_length, packets, size);
  }
  void end(char *p, size_t lines) {
    settle(p, lines);
    time_base_digits = digits;
  }
};

// Each event to the caller's sink.
struct RecordOutput {
  QueueEventSink sink;
  void *ctx;
  uint64_t base = 0;
  bool early = false;

  char *begin(uint64_t time_base, bool from_record) {
    base = time_base;
    early = !from_record;
    return nullptr;
  }
  char *reserve(char *p, size_t, size_t) { return p; }
  char *word(char *p, uint32_t, size_t) { return p; }
  char *cut_stamp(char *p, size_t) { return p; }
  void stamp(uint64_t time_base) {
    base = time_base;
    early = false;
  }
  const int8_t *code_signs() const { return kCodeSign; }
  char *event(char *p, size_t, uint32_t code, uint32_t event_bits, uint32_t queue_length,
              uint64_t packets, uint64_t size, event_walk::QueueCounters) {
    const QueueEvent e = {"?SRD"[code],
                          static_cast<uint8_t>(queue_length >> 8),
                          queue_length & kLengthMask,
                          base | event_bits,
                          early,
                          static_cast<uint32_t>(packets),
                          static_cast<uint32_t>(size)};
    sink(e, ctx);
    return p;
  }
  void end(char *, size_t) {}
};

// The process-wide time state as one record, and back.
DecoderTime global_time() {
  return {time_MSB, time_LSB, time_from_record};
}

void set_global_time(const DecoderTime &time) {
  time_MSB = time.msb;
  time_LSB = time.lsb;
  time_from_record = time.from_record;
}

// The checks before the walk, common to both outputs: the EtherType, and a
// whole snapshot inside both lengths. Returns the number of event words, or
// -1 for a frame to skip; *snapshot and *area point into bytes.
int32_t locate_events(const uint8_t *bytes, uint32_t caplen, uint32_t len, bool verbose,
                      const LinkLayout &layout, uint16_t wanted_ethertype, const uint8_t **snapshot,
                      const uint8_t **area) {
  if (caplen < layout.ethertype_offset + 2) {
    if (verbose) {
      err_printf("Frame of %u captured bytes has no EtherType, skipped\n", caplen);
    }
    return -1;
  }
  const uint16_t ethertype = load_be16(bytes + layout.ethertype_offset);
  if (ethertype != wanted_ethertype) {
    if (verbose) {
      err_printf("Ethertype 0x%04x doesn't match desired ethertype 0x%04x\n", ethertype,
                 wanted_ethertype);
    }
    return -1;
  }
  // Everything below reads only bytes before end.
  const uint32_t end = len < caplen ? len : caplen;
  if (verbose && len != 0) {
    dump_frame(bytes, end);
  }
  const uint32_t shift = layout.payload_offset - kEthernetHeaderBytes;
  const uint32_t area_offset = kEventAreaOffset + shift;
  if (end < area_offset) {
    if (verbose) {
      err_printf(
          "Event frame of %u bytes (%u captured) is shorter than its 112-byte "
          "snapshot, skipped\n",
          len, caplen);
    }
    return -1;
  }
  *snapshot = bytes + kSnapshotOffset + shift;
  *area = bytes + area_offset;
  return static_cast<int32_t>((end - area_offset) / kWordBytes);
}

}  // namespace

bool link_layout_of(int dlt, LinkLayout *out) {
  switch (dlt) {
    case DLT_EN10MB:
      *out = kEthernetLayout;
      return true;
    case DLT_LINUX_SLL:
      *out = kLinuxCookedLayout;
      return true;
    case DLT_LINUX_SLL2:
      *out = kLinuxCooked2Layout;
      return true;
    default:
      return false;
  }
}

void decode_frame(const uint8_t *bytes, uint32_t caplen, uint32_t len) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n =
      locate_events(bytes, caplen, len, very_verbose, link_layout, cap_ethertype, &snapshot, &area);
  if (n < 0) {
    return;
  }
  DecoderTime time = global_time();
  if (very_verbose) {
    TextOutput<true> output;
    walk_events(snapshot, area, static_cast<uint32_t>(n), output, time);
  } else {
    TextOutput<false> output;
    walk_events(snapshot, area, static_cast<uint32_t>(n), output, time);
  }
  set_global_time(time);
}

void decode_frame_events(const uint8_t *bytes, uint32_t caplen, uint32_t len, QueueEventSink sink,
                         void *ctx) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n =
      locate_events(bytes, caplen, len, false, link_layout, cap_ethertype, &snapshot, &area);
  if (n < 0) {
    return;
  }
  DecoderTime time = global_time();
  RecordOutput output{sink, ctx};
  walk_events(snapshot, area, static_cast<uint32_t>(n), output, time);
  set_global_time(time);
}

bool frame_event_area(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                      uint16_t ethertype, const uint8_t **snapshot, const uint8_t **area,
                      uint32_t *words) {
  const int32_t n = locate_events(bytes, caplen, len, false, layout, ethertype, snapshot, area);
  if (n < 0) return false;
  *words = static_cast<uint32_t>(n);
  return true;
}

void decode_frame_events_at(const uint8_t *bytes, uint32_t caplen, uint32_t len,
                            const LinkLayout &layout, uint16_t ethertype, DecoderTime *time,
                            QueueEventSink sink, void *ctx) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n = locate_events(bytes, caplen, len, false, layout, ethertype, &snapshot, &area);
  if (n < 0) {
    return;
  }
  RecordOutput output{sink, ctx};
  walk_events(snapshot, area, static_cast<uint32_t>(n), output, *time);
}

bool frame_last_stamp(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                      uint16_t ethertype, DecoderTime *time) {
  const uint8_t *snapshot;
  const uint8_t *area;
  const int32_t n = locate_events(bytes, caplen, len, false, layout, ethertype, &snapshot, &area);
  bool found = false;
  // Records take two words and their second word may look like anything,
  // so the words are walked from the front, as the decoder walks them.
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t w = load_be32(area + kWordBytes * static_cast<size_t>(i));
    if (w >> kTypeShift != kStamp) continue;
    if (i + 1 >= n) break;  // cut off: the decoder keeps the time it had
    *time = {w & kStampHighMask,
             load_be32(area + kWordBytes * static_cast<size_t>(i + 1)) & kStampLowMask, true};
    found = true;
    ++i;
  }
  return found;
}

void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes) {
  (void)user;
  decode_frame(bytes, header->caplen, header->len);
}
