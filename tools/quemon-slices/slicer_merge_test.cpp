// Slicers of consecutive stretches of a run, merged in order, must hold
// exactly what one slicer fed the whole run holds: every cell, every
// queue's values and every slice's delays, at any number of slices, when
// the width had to grow inside a stretch or between them, when a stretch
// has events stepping back inside it, and when the first stretch is empty.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/quemon-slices/slicer.hpp"

namespace {

struct Event {
  ReportEvent ev;
  bool delay = false;
  uint64_t remove_time = 0, value = 0;
};
using Part = std::vector<Event>;

// Stretches whose every time lies at or after the latest of those before,
// with gaps that make the slices widen, and steps back inside a stretch.
std::vector<Part> make_parts(uint32_t seed, size_t parts, bool empty_first) {
  std::mt19937_64 rng(seed);
  std::vector<Part> out(parts);
  uint64_t latest = 1000000 + rng() % 1000;
  for (size_t p = 0; p < parts; ++p) {
    if (p == 0 && empty_first) continue;
    const uint64_t floor = latest;
    const size_t n = 50 + rng() % 400;
    uint64_t t = latest;
    for (size_t i = 0; i < n; ++i) {
      const unsigned r = rng() % 100;
      t += r < 2 ? rng() % 5000000 : r < 60 ? rng() % 40 : 0;
      uint64_t at = t;
      if (r >= 95 && at - floor > 30)
        at -= rng() % 30;  // steps back, not below the stretch's floor
      Event e;
      const char types[3] = {'S', 'R', 'D'};
      // Queue 6 stays silent in every other stretch.
      const uint8_t queue = static_cast<uint8_t>(rng() % 8 == 6 && p % 2 == 1 ? 5 : rng() % 8);
      e.ev = {types[rng() % 3],
              queue,
              static_cast<uint8_t>(rng()),
              at,
              static_cast<uint32_t>(rng() % 60),
              static_cast<uint32_t>(rng() % 9000)};
      if (e.ev.type == 'R' && rng() % 3 != 0) {
        e.delay = true;
        e.remove_time = at;
        e.value = rng() % 2 == 0 ? rng() % 100 : rng() >> (rng() % 60);
      }
      out[p].push_back(e);
      if (at > latest) latest = at;
    }
  }
  return out;
}

void feed(Slicer *s, const Part &part) {
  for (const Event &e : part) {
    slicer_add(s, e.ev);
    if (e.delay) slicer_add_delay(s, e.ev.queue, e.remove_time, e.value);
  }
}

void expect_same(const Slicer &a, const Slicer &b) {
  ASSERT_EQ(a.started, b.started);
  EXPECT_EQ(a.t0, b.t0);
  EXPECT_EQ(a.shift, b.shift);
  EXPECT_EQ(a.latest, b.latest);
  EXPECT_EQ(a.late, b.late);
  ASSERT_EQ(slicer_slices(a), slicer_slices(b));
  for (int q = 0; q < kQueues; ++q) {
    const QueueTrack &x = a.queues[q], &y = b.queues[q];
    EXPECT_EQ(x.started, y.started) << q;
    EXPECT_EQ(x.first, y.first) << q;
    EXPECT_EQ(x.last, y.last) << q;
    EXPECT_EQ(x.packets, y.packets) << q;
    EXPECT_EQ(x.size, y.size) << q;
    for (uint32_t k = 0; k < a.capacity; ++k) {
      const SliceCell &c = x.cells[k], &d = y.cells[k];
      const std::string where = "queue " + std::to_string(q) + " slice " + std::to_string(k);
      EXPECT_EQ(c.counts, d.counts) << where;
      for (int t = 0; t < 3; ++t) EXPECT_EQ(c.events[t], d.events[t]) << where;
      if (c.event_count() != 0) {
        EXPECT_EQ(c.first, d.first) << where;
        EXPECT_EQ(c.last, d.last) << where;
      }
      if (c.touched()) {
        if (a.keep_lows && b.keep_lows) {
          EXPECT_EQ(c.packets_min, d.packets_min) << where;
          EXPECT_EQ(c.size_min, d.size_min) << where;
        }
        EXPECT_EQ(c.packets_max, d.packets_max) << where;
        EXPECT_EQ(c.size_max, d.size_max) << where;
      }
      EXPECT_TRUE(c.packets_sum == d.packets_sum) << where;
      EXPECT_TRUE(c.size_sum == d.size_sum) << where;
      if (a.keep_delays) {
        const SliceDelays &u = a.delays[q][k], &v = b.delays[q][k];
        EXPECT_EQ(u.count, v.count) << where;
        if (u.count != 0) {
          EXPECT_EQ(u.min, v.min) << where;
          EXPECT_EQ(u.max, v.max) << where;
          for (uint64_t rank = 1; rank <= u.count; rank += 1 + u.count / 7) {
            EXPECT_EQ(slice_delays_at_rank(u, rank), slice_delays_at_rank(v, rank)) << where;
          }
        }
      }
    }
  }
}

TEST(SlicerMerge, StretchesMergedInOrderHoldWhatOneSlicerHolds) {
  struct Case {
    uint32_t capacity;
    size_t parts;
    bool empty_first;
  };
  const Case cases[] = {{1, 5, false},    {5, 4, false},    {64, 7, false}, {64, 3, true},
                        {4096, 6, false}, {4096, 1, false}, {300, 12, true}};
  uint32_t seed = 1;
  for (const Case &c : cases) {
    for (const bool delays : {false, true}) {
      // Without the lowest values, as a run with no slice table keeps them.
      const bool lows = delays || c.capacity != 64;
      SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.parts) +
                   " stretches" + (c.empty_first ? ", the first empty" : "") +
                   (delays ? ", delays" : "") + (lows ? "" : ", no lows"));
      const std::vector<Part> parts = make_parts(seed++, c.parts, c.empty_first);
      Slicer whole;
      slicer_init(&whole, c.capacity, delays, lows);
      for (const Part &p : parts) feed(&whole, p);
      Slicer merged;
      slicer_init(&merged, c.capacity, delays, lows);
      for (const Part &p : parts) {
        Slicer stretch;
        slicer_init(&stretch, c.capacity, delays, lows);
        if (merged.started) slicer_anchor(&stretch, merged.t0);
        feed(&stretch, p);
        slicer_merge(&merged, &stretch);
      }
      slicer_finish(&whole);
      slicer_finish(&merged);
      expect_same(whole, merged);
    }
  }
}

// A slicer that keeps no lowest values holds everything else exactly as
// one that keeps them; its lowest values are never below the true ones.
TEST(SlicerMerge, WithoutTheLowestValuesEverythingElseIsKept) {
  for (const uint32_t capacity : {1u, 64u, 4096u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    const std::vector<Part> parts = make_parts(40 + capacity, 5, false);
    Slicer lows, none;
    slicer_init(&lows, capacity, false, true);
    slicer_init(&none, capacity, false, false);
    for (const Part &p : parts) {
      feed(&lows, p);
      feed(&none, p);
    }
    slicer_finish(&lows);
    slicer_finish(&none);
    expect_same(lows, none);
    bool lower = false;  // the lows differ somewhere: the test sees them at all
    for (int q = 0; q < kQueues; ++q) {
      for (uint32_t k = 0; k < capacity; ++k) {
        const SliceCell &a = lows.queues[q].cells[k], &b = none.queues[q].cells[k];
        if (!a.touched()) continue;
        EXPECT_LE(a.packets_min, b.packets_min);
        EXPECT_LE(a.size_min, b.size_min);
        lower = lower || a.packets_min < b.packets_min || a.size_min < b.size_min;
      }
    }
    EXPECT_TRUE(lower);
  }
}

}  // namespace

namespace {

// A stretch can begin with a time before the run's first slice (frames
// out of order in the file); its slicer must take it at slice 0, not
// index far beyond its slices.
TEST(SlicerMerge, AStretchEventBeforeTheRunsFirstSliceIsTakenAtIt) {
  for (const bool delays : {false, true}) {
    Slicer s;
    slicer_init(&s, 64, delays);
    slicer_anchor(&s, 1000000);
    slicer_add(&s, ReportEvent{'S', 3, 10, 400, 1, 20});
    slicer_add_delay(&s, 3, 300, 5);
    slicer_add(&s, ReportEvent{'R', 3, 10, 1000100, 0, 0});
    slicer_finish(&s);
    EXPECT_EQ(s.t0, 1000000u);
    EXPECT_EQ(s.late, 1u);
    EXPECT_EQ(s.queues[3].first, 1000000u);
    EXPECT_EQ(s.queues[3].cells[0].events[0], 1u);
    if (delays) {
      EXPECT_EQ(s.delays[3][0].count, 1u);
    }
  }
}

}  // namespace
