// The delay stage: what one interval's p50 and p99 are made of, and the
// run's leading events with 19-bit times.
#include <gtest/gtest.h>

#include <vector>

#include "tools/quemon-top/delay_stage.hpp"

namespace {

// Report lines of one queue, their counters worked out as the decoder
// keeps them: a store adds a packet and twice its length, a remove takes
// them away.
struct LineFeed {
  uint32_t packets = 0, size = 0;
  EventBatch batch;
  void store(uint8_t queue, uint64_t time, uint8_t length = 10) {
    ++packets;
    size += 2u * length;
    batch.events.push_back(ReportEvent{'S', queue, length, time, packets, size});
  }
  void remove(uint8_t queue, uint64_t time, uint8_t length = 10) {
    --packets;
    size -= 2u * length;
    batch.events.push_back(ReportEvent{'R', queue, length, time, packets, size});
  }
};

QueueDelays close_one(DelayStage *s, int queue) {
  QueueDelays d[kViewQueues];
  delay_stage_close(s, d);
  return d[queue];
}

TEST(DelayStage, EachIntervalHoldsTheRemovesMadeInIt) {
  DelayStage s;
  delay_stage_init(&s);
  const uint64_t t = uint64_t{1} << 24;
  LineFeed f;
  // 99 packets that wait 100 counts and one that waits 900: p50 is 100,
  // p99 the 99th smallest, still 100.
  for (uint64_t i = 0; i < 100; ++i) {
    f.store(2, t + 1000 * i);
    f.remove(2, t + 1000 * i + (i == 50 ? 900 : 100));
  }
  // A packet stored now and removed in the next interval counts there.
  f.store(2, t + 200000);
  delay_stage_lines(&s, f.batch);
  QueueDelays first = close_one(&s, 2);
  EXPECT_EQ(first.matched, 100u);
  EXPECT_EQ(first.p50, 100u);
  EXPECT_EQ(first.p99, 100u);

  f.batch.events.clear();
  f.remove(2, t + 200000 + 700);
  delay_stage_lines(&s, f.batch);
  QueueDelays second = close_one(&s, 2);
  EXPECT_EQ(second.matched, 1u);
  EXPECT_EQ(second.p50, 700u);
  EXPECT_EQ(second.p99, 700u);
  // Nothing left in an interval without removes.
  EXPECT_EQ(close_one(&s, 2).matched, 0u);
}

TEST(DelayStage, LeadingEventsWithNineteenBitTimesAreNotMatchedAcrossTheJump) {
  const uint64_t early = uint64_t{1} << 19;
  const struct {
    const char *what;
    uint64_t jump_to;  // the first time at or above 2^19
    uint64_t matched;  // in the interval
    uint64_t p99;
  } cases[] = {
      // A jump of more than 2^19 after the leading events: they were early.
      // The packet stored early and removed after the jump has no delay,
      // nor do the early pairs.
      {"early", early * 8, 1, 40},
      // A clock that runs on past 2^19: every pair holds, the one across
      // 2^19 included.
      {"running on", early + 100, 3, early + 100 - 300},
  };
  for (const auto &c : cases) {
    DelayStage s;
    delay_stage_init(&s);
    LineFeed f;
    f.store(0, 100);
    f.remove(0, 120);
    f.store(0, 300);
    f.remove(0, c.jump_to);
    f.store(0, c.jump_to + 10);
    f.remove(0, c.jump_to + 50);
    delay_stage_lines(&s, f.batch);
    const QueueDelays d = close_one(&s, 0);
    EXPECT_EQ(d.matched, c.matched) << c.what;
    EXPECT_EQ(d.p99, c.p99) << c.what;
  }
}

}  // namespace
