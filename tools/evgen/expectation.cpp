// Expected report lines, from the model's items and a decoder's rules.
#include "tools/evgen/expectation.hpp"

#include <algorithm>
#include <charconv>

#include "tools/evgen/event_frame.hpp"

namespace evgen {
namespace {

// Replays a frame's items on a copy of its snapshot and records a line for each store, remove and
// drop that fits the captured area; the lines are then formatted as text. The caller's DecoderTime
// links the frames, so they must come in capture order. The letters are indexed by ItemKind's
// number.
constexpr char kLetters[4] = {'?', 'S', 'R', 'D'};

// The largest 64-bit value has 20 digits, so the buffer always suffices and the error code needs
// no check.
void append_number(std::string &text, uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
}

}  // namespace

void expect_frame(const FrameContent &content, const CaptureShape &shape, DecoderTime &time,
                  std::vector<ExpectedLine> &lines, std::array<QueueCounters, kQueues> *end) {
  std::array<QueueCounters, kQueues> counters = content.snapshot;
  if (end) *end = counters;
  if (!shape.matches || shape.cap_len < kEventAreaOffset || shape.wire_len < kEventAreaOffset)
    return;
  // The return above keeps this unsigned subtraction from wrapping. With 119 bytes captured, (119
  // - 112) / 4 gives 1 word.
  unsigned words = (std::min(shape.wire_len, shape.cap_len) - kEventAreaOffset) / 4;

  unsigned at = 0;
  for (const BoardItem &item : content.items) {
    if (at + item_words(item) > words) break;
    at += item_words(item);
    if (item.kind == ItemKind::kStamp) {
      time.msb = uint32_t(item.time >> 32) & 0x3FFFFFFF;
      time.lsb = uint32_t(item.time) & 0xFFF80000;
      continue;
    }
    QueueCounters &c = counters[item.queue];
    uint32_t twice = 2u * item.len;
    if (item.kind == ItemKind::kStore) {
      c.packets += 1;
      c.size += twice;
    } else if (item.kind == ItemKind::kRemove) {
      c.size = twice > c.size ? 0 : c.size - twice;
      if (c.packets != 0) c.packets -= 1;
    }
    // The low 19 bits of lsb are clear, so the OR joins the event's own bits without overlap.
    uint64_t stamp = (uint64_t(time.msb) << 32) + (time.lsb | (item.time & 0x7FFFF));
    lines.push_back(
        {kLetters[unsigned(item.kind)], stamp, item.queue, item.len, c.packets, c.size});
  }
  if (end) *end = counters;
}

void append_report_line(std::string &text, const ExpectedLine &line) {
  text += line.letter;
  text += ' ';
  append_number(text, line.time);
  text += ' ';
  append_number(text, line.queue);
  text += ' ';
  append_number(text, line.len);
  text += ' ';
  append_number(text, line.packets);
  text += ' ';
  append_number(text, line.size);
  text += '\n';
}

}  // namespace evgen
