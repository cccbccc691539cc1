// The queue model: its snapshots are the board's counters, its records
// stamp every event, and the odd removes that make a decoder clamp appear.
#include "tools/evgen/board_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/evgen/event_frame.hpp"
#include "tools/evgen/expectation.hpp"

namespace evgen {
namespace {

constexpr uint64_t kWindow = uint64_t{1} << 19;

TEST(BoardModel, SnapshotsFollowTheQueuesAndDecoderViewsDivergeOnlyAfterClamps) {
  for (uint64_t seed : {1u, 2u, 977u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    BoardModel board = board_make(seed);
    FrameContent frame;
    DecoderTime time;
    std::vector<ExpectedLine> lines;
    std::array<QueueCounters, kQueues> decoder_end{};
    uint64_t diverged = 0, long_removes_before = 0;
    bool had_long_remove = false;
    for (int f = 0; f < 300; ++f) {
      board_next_frame(board, frame_words(kMaxFrameSize), frame);
      for (int k = 0; k < kQueues; ++k) {
        const QueueCounters &c = frame.snapshot[k];
        ASSERT_EQ(c.size % 2, 0u) << "frame " << f << " queue " << k;
        ASSERT_LE(c.packets, board.queues[k].capacity) << "frame " << f << " queue " << k;
        ASSERT_LE(c.size, c.packets * 510) << "frame " << f << " queue " << k;
        if (f > 0) {
          // A decoder's packet counts always end where the board's are; its
          // size counters too, unless an over-long remove was clamped.
          ASSERT_EQ(decoder_end[k].packets, c.packets) << "frame " << f << " queue " << k;
          if (!had_long_remove) {
            ASSERT_EQ(decoder_end[k].size, c.size) << "frame " << f << " queue " << k;
          }
          diverged += decoder_end[k].size != c.size;
        }
      }
      expect_frame(frame, {true, kMaxFrameSize, kMaxFrameSize}, time, lines, &decoder_end);
      had_long_remove = board.tally.long_removes != long_removes_before;
      long_removes_before = board.tally.long_removes;
    }
    // The fixture must show what it is for: clamps of both kinds, drops,
    // and snapshots that pull a diverged decoder back.
    EXPECT_GT(board.tally.empty_removes, 100u);
    EXPECT_GT(board.tally.long_removes, 100u);
    EXPECT_GT(board.tally.drops, 1000u);
    EXPECT_GT(diverged, 10u);
    EXPECT_EQ(lines.size(), board.tally.events());
  }
}

struct ClockCase {
  unsigned frame_size;
  int frames;
};

TEST(BoardModel, RecordsStampEveryEventAndTheClockCrossesBoundaries) {
  const ClockCase cases[] = {{kMaxFrameSize, 300}, {200, 300}, {120, 2000}, {119, 50},
                             {116, 500},           {112, 5}};
  for (const ClockCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "frame size " << c.frame_size);
    const unsigned words = frame_words(c.frame_size);
    BoardModel board = board_make(5);
    const uint64_t first_window = board.now / kWindow;
    FrameContent frame;
    DecoderTime time;
    uint64_t last = board.now, events = 0, since_record = 0, max_since_record = 0;
    bool recorded = false;
    for (int f = 0; f < c.frames; ++f) {
      board_next_frame(board, words, frame);
      std::vector<ExpectedLine> lines;
      expect_frame(frame, {true, c.frame_size, c.frame_size}, time, lines);
      unsigned used = 0;
      size_t line = 0;
      for (const BoardItem &item : frame.items) {
        used += item_words(item);
        ASSERT_GE(item.time, last) << "frame " << f;
        last = item.time;
        if (item.kind == ItemKind::kStamp) {
          recorded = true;
          since_record = 0;
          continue;
        }
        ++events;
        max_since_record = std::max(max_since_record, ++since_record);
        // Events before the capture's first record show only their low
        // bits; every later one its true time.
        uint64_t want = recorded ? item.time : item.time % kWindow;
        ASSERT_EQ(lines.at(line++).time, want) << "frame " << f << " event " << events;
      }
      ASSERT_EQ(used, words) << "frame " << f;
    }
    if (words >= 2) {
      EXPECT_GT(last >> 32, (board_make(5).now >> 32)) << "clock never crossed a 2^32 boundary";
      EXPECT_GT(last / kWindow, first_window + 10);
      EXPECT_LE(max_since_record, kStampPeriod + 1);
    } else {
      // No record fits: the clock stays in the window the capture began in.
      EXPECT_EQ(last / kWindow, first_window);
      EXPECT_FALSE(recorded);
    }
    EXPECT_EQ(events, board.tally.events());
  }
}

TEST(BoardModel, FirstFrameBeginsWithEventsBeforeAnyRecord) {
  for (uint64_t seed = 0; seed < 50; ++seed) {
    BoardModel board = board_make(seed);
    FrameContent frame;
    board_next_frame(board, frame_words(kMaxFrameSize), frame);
    EXPECT_NE(frame.items.front().kind, ItemKind::kStamp) << "seed " << seed;
  }
}

TEST(BoardModel, SeedDecidesTheStream) {
  auto stream = [](uint64_t seed) {
    BoardModel board = board_make(seed);
    FrameContent frame;
    std::vector<uint32_t> words;
    for (int f = 0; f < 3; ++f) {
      board_next_frame(board, 50, frame);
      for (const BoardItem &item : frame.items) words.push_back(event_word(item));
    }
    return words;
  };
  EXPECT_EQ(stream(42), stream(42));
  EXPECT_NE(stream(42), stream(43));
}

// Each shape makes the mix it names, and the decoder's view of it stays the
// board's (the expectation is checked against the snapshots as above).
TEST(BoardModel, ShapesMakeTheirMixes) {
  struct ShapeCase {
    const char *name;
    BoardShape shape;
    uint32_t min_packets, max_packets;  // of every snapshot and expected line
    uint32_t min_size;
    bool stamps, only_drops;
    // Events between two records, at most: the period, and one more where a
    // record had no room at the end of a frame.
    unsigned max_between_stamps;
  };
  const ShapeCase cases[] = {
      {"capacity 9", {9, 0, kStampPeriod, true, false}, 0, 9, 0, true, false, kStampPeriod + 1},
      {"capacity 2", {2, 0, kStampPeriod, true, false}, 0, 2, 0, true, false, kStampPeriod + 1},
      {"backlog 100",
       {kMaxCapacity, 100, kStampPeriod, true, false},
       100,
       100 + kMaxCapacity,
       0,
       true,
       false,
       kStampPeriod + 1},
      {"backlog 1000000",
       {kMaxCapacity, kMaxBacklog, kStampPeriod, true, false},
       kMaxBacklog,
       kMaxBacklog + kMaxCapacity,
       1000000,
       true,
       false,
       kStampPeriod + 1},
      {"a record every other event",
       {kMaxCapacity, 0, 2, true, false},
       0,
       kMaxCapacity,
       0,
       true,
       false,
       3},
      {"a record before every event",
       {kMaxCapacity, 0, 1, true, false},
       0,
       kMaxCapacity,
       0,
       true,
       false,
       2},
      {"no records",
       {kMaxCapacity, 0, kStampPeriod, false, false},
       0,
       kMaxCapacity,
       0,
       false,
       false,
       ~0u},
      {"all drops",
       {kMaxCapacity, 0, kStampPeriod, true, true},
       2,
       kMaxCapacity,
       0,
       true,
       true,
       kStampPeriod + 1},
  };
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    BoardModel board = board_make(3, c.shape);
    FrameContent frame;
    DecoderTime time;
    unsigned since_stamp = 0, max_between = 0;
    uint64_t stamps = 0, drops = 0, events = 0;
    for (int f = 0; f < 200; ++f) {
      board_next_frame(board, frame_words(kMaxFrameSize), frame);
      for (const QueueCounters &q : frame.snapshot) {
        ASSERT_GE(q.packets, c.min_packets) << "frame " << f;
        ASSERT_LE(q.packets, c.max_packets) << "frame " << f;
      }
      std::vector<ExpectedLine> lines;
      expect_frame(frame, {true, kMaxFrameSize, kMaxFrameSize}, time, lines);
      for (const ExpectedLine &line : lines) {
        ASSERT_GE(line.packets, c.min_packets) << "frame " << f;
        ASSERT_LE(line.packets, c.max_packets) << "frame " << f;
        ASSERT_GE(line.size, c.min_size) << "frame " << f;
        if (!c.stamps) {
          ASSERT_LT(line.time, kWindow) << "frame " << f;
        }
      }
      for (const BoardItem &item : frame.items) {
        if (item.kind == ItemKind::kStamp) {
          ++stamps;
          since_stamp = 0;
          continue;
        }
        ++events;
        drops += item.kind == ItemKind::kDrop;
        if (stamps > 0) max_between = std::max(max_between, ++since_stamp);
      }
    }
    EXPECT_EQ(stamps > 0, c.stamps);
    if (c.stamps) {
      EXPECT_LE(max_between, c.max_between_stamps);
    }
    if (c.only_drops) {
      EXPECT_EQ(drops, events);
    } else {
      EXPECT_LT(drops, events / 2) << "stores and removes should dominate";
    }
  }
}

}  // namespace
}  // namespace evgen
