// The interval's delays: what one interval's p50 and p99 are made of, and
// the run's leading events with 19-bit times, through the summary's
// pipeline and its delay matching as the view runs them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tools/quemon-slices/delay_road.hpp"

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

// A pipeline with its delays, as the input thread sets it up.
struct Summary {
  Pipeline pipeline;
  std::unique_ptr<DelayRoad> road = std::make_unique<DelayRoad>();
  IntervalDelays delays;
  Summary() {
    pipeline_init(&pipeline, Selection{}, false, 1, nullptr, false);
    delay_road_init(road.get(), 0xFF, 0, UINT64_MAX, nullptr, nullptr);
    pipeline.delays = road.get();
    interval_delays_init(&delays, &pipeline);
  }
  ~Summary() { pipeline_free(&pipeline); }
  void take(const EventBatch &b) { interval_delays_take(&delays, &pipeline, b); }
  QueueDelays close(int queue) {
    QueueDelays d[kViewQueues];
    interval_delays_close(&delays, &pipeline, d);
    return d[queue];
  }
};

TEST(IntervalDelays, EachIntervalHoldsTheRemovesMadeInIt) {
  Summary s;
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
  s.take(f.batch);
  QueueDelays first = s.close(2);
  EXPECT_EQ(first.matched, 100u);
  EXPECT_EQ(first.p50, 100u);
  EXPECT_EQ(first.p99, 100u);

  f.batch.events.clear();
  f.remove(2, t + 200000 + 700);
  s.take(f.batch);
  QueueDelays second = s.close(2);
  EXPECT_EQ(second.matched, 1u);
  EXPECT_EQ(second.p50, 700u);
  EXPECT_EQ(second.p99, 700u);
  // Nothing left in an interval without removes.
  EXPECT_EQ(s.close(2).matched, 0u);
}

TEST(IntervalDelays, LeadingEventsWithNineteenBitTimesAreNotMatchedAcrossTheJump) {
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
    Summary s;
    LineFeed f;
    f.store(0, 100);
    f.remove(0, 120);
    f.store(0, 300);
    f.remove(0, c.jump_to);
    f.store(0, c.jump_to + 10);
    f.remove(0, c.jump_to + 50);
    s.take(f.batch);
    const QueueDelays d = s.close(0);
    EXPECT_EQ(d.matched, c.matched) << c.what;
    EXPECT_EQ(d.p99, c.p99) << c.what;
  }
}

}  // namespace
