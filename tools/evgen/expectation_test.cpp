// The expected lines are the oracle of the file-session tests, so they are
// checked here against values worked out by hand.
#include "tools/evgen/expectation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace evgen {
namespace {

// Builds frames from hand-written items over a fixed snapshot, runs them through expect_frame and
// compares the report text with lines worked out by hand. The table gives single frames with a
// fresh time state; the two tests after it cover a counter that passes 32 bits and the time state
// carried through a run of frames. Frame lengths follow from the items: 112 bytes, plus 4 for an
// event and 8 for a timestamp record.
BoardItem store(unsigned q, unsigned len, uint64_t t) {
  return {ItemKind::kStore, uint8_t(q), uint8_t(len), t};
}
BoardItem remove(unsigned q, unsigned len, uint64_t t) {
  return {ItemKind::kRemove, uint8_t(q), uint8_t(len), t};
}
BoardItem drop(unsigned q, unsigned len, uint64_t t) {
  return {ItemKind::kDrop, uint8_t(q), uint8_t(len), t};
}
// A record has no queue or length, so both are 0; expect_frame reads just its time.
BoardItem stamp(uint64_t t) {
  return {ItemKind::kStamp, 0, 0, t};
}

// Comparing text instead of structs puts append_report_line under test as well.
std::string report(const std::vector<ExpectedLine> &lines) {
  std::string text;
  for (const ExpectedLine &line : lines) append_report_line(text, line);
  return text;
}

// k32 is the lowest bit kept in DecoderTime's msb, and k19 the lowest bit a record supplies;
// whatever lies below k19 comes from the event itself.
constexpr uint64_t k32 = uint64_t{1} << 32, k19 = uint64_t{1} << 19;

struct FrameCase {
  const char *name;
  std::vector<BoardItem> items;
  CaptureShape shape;
  const char *lines;  // what a correct decoder prints
};

// Queue 3 holds 2 packets, size 100; queue 5 is empty; the others hold
// k packets of size 10k.
FrameContent frame_of(const std::vector<BoardItem> &items) {
  FrameContent content;
  // The initializer gives size first and packets second, the reverse of their order in a report
  // line.
  for (int k = 0; k < kQueues; ++k) content.snapshot[k] = {uint32_t(10 * k), uint32_t(k)};
  content.snapshot[3] = {100, 2};
  content.snapshot[5] = {0, 0};
  content.items = items;
  return content;
}

TEST(Expectation, FramesDecodeByTheDecoderRules) {
  // The expected text reads letter, time, queue, length, packets, size. For store(3, 10, 5), queue
  // 3 goes from 2 packets and size 100 to 3 and 100 + 2 x 10 = 120.
  const FrameCase cases[] = {
      {"store adds one packet and twice the length",
       {store(3, 10, 5)},
       {true, 116, 116},
       "S 5 3 10 3 120\n"},
      {"two stores accumulate",
       {store(3, 10, 5), store(3, 1, 6)},
       {true, 120, 120},
       "S 5 3 10 3 120\nS 6 3 1 4 122\n"},
      {"remove larger than the size clamps it to 0",
       {remove(3, 60, 9)},
       {true, 116, 116},
       "R 9 3 60 1 0\n"},
      {"remove of exactly the size leaves 0",
       {remove(3, 50, 9)},
       {true, 116, 116},
       "R 9 3 50 1 0\n"},
      {"remove on an empty queue keeps 0 and 0",
       {remove(5, 7, 1)},
       {true, 116, 116},
       "R 1 5 7 0 0\n"},
      {"remove of length 0 on an empty queue",
       {remove(5, 0, 1)},
       {true, 116, 116},
       "R 1 5 0 0 0\n"},
      {"drop changes nothing", {drop(3, 200, 2)}, {true, 116, 116}, "D 2 3 200 2 100\n"},
      {"event time before any record is its own low bits",
       {store(1, 0, 7 * k32 + 0x7FFFF)},
       {true, 116, 116},
       "S 524287 1 0 2 10\n"},
      {"record sets bits 61..19",
       {stamp(k32 + k19 + 0x1234), store(0, 0, k32 + k19 + 5)},
       {true, 124, 124},
       "S 4295491589 0 0 1 0\n"},
      {"highest time",
       {stamp(0x3FFFFFFFFFFFFFFF), drop(7, 255, 0x3FFFFFFFFFFFFFFF)},
       {true, 124, 124},
       "D 4611686018427387903 7 255 7 70\n"},
      {"other EtherType prints nothing", {store(3, 10, 5)}, {false, 116, 116}, ""},
      {"exactly 112 bytes print nothing", {}, {true, 112, 112}, ""},
      {"fewer than 112 captured bytes skip the frame", {store(3, 10, 5)}, {true, 116, 111}, ""},
      {"fewer than 14 captured bytes skip the frame", {store(3, 10, 5)}, {true, 116, 13}, ""},
      {"captured length ends the area",
       {store(3, 10, 5), store(3, 10, 6)},
       {true, 120, 116},
       "S 5 3 10 3 120\n"},
      {"a part of a word is no word",
       {store(3, 10, 5), store(3, 10, 6)},
       {true, 120, 119},
       "S 5 3 10 3 120\n"},
      {"record cut between its words is skipped",
       {store(2, 1, 3), stamp(5 * k32 + 3 * k19), store(2, 1, 5 * k32 + 3 * k19 + 1)},
       {true, 128, 124},
       "S 3 2 1 3 22\n"},
      {"largest length field",
       {store(3, 255, 1), store(3, 255, 2)},
       {true, 120, 120},
       "S 1 3 255 3 610\nS 2 3 255 4 1120\n"},
  };
  for (const FrameCase &c : cases) {
    // Made anew for each case, so a record in one case can't shift the times of the next.
    DecoderTime time;
    std::vector<ExpectedLine> lines;
    expect_frame(frame_of(c.items), c.shape, time, lines);
    EXPECT_EQ(report(lines), c.lines)
        << c.name << " (wire " << c.shape.wire_len << ", captured " << c.shape.cap_len << ")";
  }
}

TEST(Expectation, SizeCounterWrapsAround) {
  FrameContent content = frame_of({store(0, 1, 1)});
  // Adding 2 x 1 to 0xFFFFFFFF gives 1 modulo 2^32, while the packet count goes from 4 to 5 as
  // usual.
  content.snapshot[0] = {0xFFFFFFFF, 4};
  DecoderTime time;
  std::vector<ExpectedLine> lines;
  expect_frame(content, {true, 116, 116}, time, lines);
  EXPECT_EQ(report(lines), "S 1 0 1 5 1\n");
}

TEST(Expectation, TimeStateCarriesOverAndSkippedFramesLeaveIt) {
  const uint64_t t1 = k32 + k19;          // bits 61..19 of the first record
  const uint64_t t2 = 9 * k32 + 4 * k19;  // of the second
  DecoderTime time;
  std::vector<ExpectedLine> lines;

  // The 77 is below 2^19, so the record drops it; the store adds its own 5, giving 4294967296 +
  // 524288 + 5 = 4295491589.
  FrameContent first = frame_of({stamp(t1 + 77), store(3, 10, t1 + 5)});
  expect_frame(first, {true, 124, 124}, time, lines);
  // A record inside a foreign frame, one inside a frame too short to decode,
  // and one cut off at the end of the captured area change nothing.
  FrameContent ignored = frame_of({stamp(t2), store(3, 10, t2 + 1)});
  expect_frame(ignored, {false, 124, 124}, time, lines);
  expect_frame(ignored, {true, 124, 100}, time, lines);
  FrameContent cut = frame_of({store(4, 2, t1 + 6), stamp(t2), store(3, 10, t2 + 1)});
  // 123 captured bytes hold (123 - 112) / 4 = 2 whole words. The store takes one and the record
  // needs two, so decoding stops before t2 reaches the time state.
  expect_frame(cut, {true, 128, 123}, time, lines);
  // Has no record of its own, so its printed time is right only if the upper bits still come from
  // the first frame.
  FrameContent later = frame_of({remove(3, 1, t1 + 8)});
  std::array<QueueCounters, kQueues> end;
  expect_frame(later, {true, 116, 116}, time, lines, &end);

  EXPECT_EQ(report(lines),
            "S 4295491589 3 10 3 120\n"
            "S 4295491590 4 2 5 44\n"
            "R 4295491592 3 1 1 98\n");
  // Had any of the t2 records been decoded, msb would be 9 and lsb 4 x 2^19.
  EXPECT_EQ(time.msb, 1u);
  EXPECT_EQ(time.lsb, uint32_t(k19));
  // Counters restart from each frame's snapshot.
  EXPECT_EQ(end[3], (QueueCounters{98, 1}));
}

}  // namespace
}  // namespace evgen
