// The live counts of a capture read in stretches: each stretch is counted
// on its own from empty counts and merged in order, and the view must show
// what one count over the whole input shows.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/quemon-top/live_counts.hpp"

namespace {

// A run on six of the eight queues whose packet counts rise and fall, so
// that each queue's maximum and its last value lie in different places.
std::vector<ReportEvent> run_of_events() {
  std::vector<ReportEvent> events;
  uint32_t packets[kViewQueues] = {};
  uint64_t state = 12345;
  for (uint64_t t = 0; t < 240; ++t) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const uint8_t queue = static_cast<uint8_t>((state >> 33) % 6);
    const unsigned pick = static_cast<unsigned>((state >> 40) % 5);
    char type = pick < 2 ? 'S' : pick < 4 ? 'R' : 'D';
    if (type == 'R' && packets[queue] == 0) type = 'S';
    packets[queue] += type == 'S' ? 1 : type == 'R' ? -1 : 0;
    events.push_back(ReportEvent{type, queue, 3, 1000 + 7 * t, packets[queue], 6 * packets[queue]});
  }
  return events;
}

void count(LiveCounts *c, const std::vector<ReportEvent> &events, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    live_take(c, events[i]);
    // Frames as the stretched reading counts them: here one ends after
    // every fourth event, and every ninth event stands for a frame without
    // events beside it.
    c->frames += i % 4 == 3;
    c->total_frames += i % 4 == 3;
    c->empty_frames += i % 9 == 0;
  }
}

// Every field, so that a failure names the one that differs.
void expect_same(const LiveCounts &got, const LiveCounts &want, const std::string &what) {
  for (int q = 0; q < kViewQueues; ++q) {
    const QueueLive &a = got.queues[q];
    const QueueLive &b = want.queues[q];
    const std::string where = what + ", queue " + std::to_string(q);
    EXPECT_EQ(a.seen, b.seen) << where;
    EXPECT_EQ(a.packets, b.packets) << where;
    EXPECT_EQ(a.size, b.size) << where;
    EXPECT_EQ(a.packets_max, b.packets_max) << where;
    EXPECT_EQ(a.stores, b.stores) << where;
    EXPECT_EQ(a.removes, b.removes) << where;
    EXPECT_EQ(a.drops, b.drops) << where;
  }
  EXPECT_EQ(got.events, want.events) << what;
  EXPECT_EQ(got.frames, want.frames) << what;
  EXPECT_EQ(got.lines, want.lines) << what;
  EXPECT_EQ(got.total_events, want.total_events) << what;
  EXPECT_EQ(got.total_drops, want.total_drops) << what;
  EXPECT_EQ(got.total_frames, want.total_frames) << what;
  EXPECT_EQ(got.empty_frames, want.empty_frames) << what;
  EXPECT_EQ(got.any_time, want.any_time) << what;
  EXPECT_EQ(got.first_time, want.first_time) << what;
  EXPECT_EQ(got.latest_time, want.latest_time) << what;
}

TEST(LiveMerge, TwoHalvesMergedCountAsTheWhole) {
  const std::vector<ReportEvent> events = run_of_events();
  const size_t n = events.size();
  // `closed`: an interval closed after that many events, before the
  // second half is merged (the merge lands in the open interval, whose
  // maxima start from the levels carried in). Cuts at either end leave a
  // half without events.
  struct Case {
    size_t cut, closed;
  } cases[] = {{0, 0},     {n, 0},         {1, 0},         {n / 2, 0},
               {n - 1, 0}, {n / 3, n / 4}, {n / 2, n / 2}, {2 * n / 3, 5}};
  for (const Case &c : cases) {
    const std::string what =
        "cut after " + std::to_string(c.cut) + ", closed after " + std::to_string(c.closed);
    LiveCounts whole;
    count(&whole, events, 0, c.closed);
    live_close_interval(&whole);
    count(&whole, events, c.closed, c.cut);
    count(&whole, events, c.cut, n);

    LiveCounts first;
    count(&first, events, 0, c.closed);
    live_close_interval(&first);
    count(&first, events, c.closed, c.cut);
    LiveCounts second;
    count(&second, events, c.cut, n);
    live_merge(&first, second);
    expect_same(first, whole, what);
  }
}

TEST(LiveMerge, ManyStretchesInOrderCountAsTheWhole) {
  const std::vector<ReportEvent> events = run_of_events();
  for (size_t stretch : {size_t{1}, size_t{7}, size_t{64}}) {
    LiveCounts whole, merged;
    count(&whole, events, 0, events.size());
    for (size_t from = 0; from < events.size(); from += stretch) {
      LiveCounts part;
      count(&part, events, from, std::min(events.size(), from + stretch));
      live_merge(&merged, part);
    }
    expect_same(merged, whole, "stretches of " + std::to_string(stretch));
  }
}

TEST(LiveTally, GivesWhatLiveTakeCounts) {
  std::vector<ReportEvent> events = run_of_events();
  // A letter that is none of S, R and D counts as a drop; a queue with
  // drops only is still seen.
  events.push_back(ReportEvent{'X', 2, 1, 5000, 4, 8});
  events.push_back(ReportEvent{'D', 7, 1, 5001, 0, 0});
  const size_t n = events.size();
  struct Case {
    size_t from, to;
  } cases[] = {{0, 0}, {0, 1}, {3, 4}, {0, n}, {n / 2, n}, {n - 2, n}};
  for (const Case &c : cases) {
    LiveCounts counted;
    LiveTally tally;
    for (size_t i = c.from; i < c.to; ++i) {
      live_take(&counted, events[i]);
      live_tally(&tally, events[i]);
    }
    expect_same(live_counts_of(tally), counted,
                "events " + std::to_string(c.from) + " to " + std::to_string(c.to));
  }
}

}  // namespace
