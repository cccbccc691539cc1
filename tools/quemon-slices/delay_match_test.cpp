// The matcher against a model that knows every packet's true store and
// remove: the model's eight queues hand out frames (a snapshot, then the
// events with the counters after each), and the matcher must find exactly
// the pairs the model made, or count each remove it cannot match for the
// reason the model predicts from the frames alone. Then the same events as
// report lines, and the same frames cut into stretches and merged.
#include "tools/quemon-slices/delay_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct ModelEvent {
  char type;
  uint8_t queue;
  uint8_t length;
  uint64_t time;
  uint32_t packets, size;  // after the event
};

struct ModelFrame {
  DelaySnapshot snapshot;
  std::vector<ModelEvent> events;
};

// One remove as the model made it.
struct TrueRemove {
  int frame;        // the remove's frame
  int store_frame;  // -1: queued before the first frame
  uint8_t queue;
  uint64_t store_time, remove_time;
  uint8_t store_length, remove_length;
};

struct ModelOptions {
  uint64_t seed = 1;
  int frames = 200;
  int events_per_frame = 40;
  uint32_t initial_max = 20;  // packets queued at the start, per queue, up to
  uint64_t start_time = 1000;
  uint32_t time_step_max = 50;  // 0..max counts between events
  bool empty_removes = false;   // removes may hit an empty queue
  int lifo_queue = -1;          // this queue removes its newest packet
  int step_back_frame = -1;     // this frame's time jumps back
  int hot_queue = -1;           // this queue grows (stores twice as likely)
  int bad_time_frame = -1;      // this frame's first event has a time above 2^62-1
};

struct QueuedPacket {
  uint64_t time;
  uint8_t length;
  int frame;
};

struct Model {
  std::vector<ModelFrame> frames;
  std::vector<TrueRemove> removes;  // every remove that took a packet
  std::vector<int> empty_remove_frames[kDelayQueues];
  uint32_t end_packets[kDelayQueues] = {};
};

Model make_model(const ModelOptions &o) {
  std::mt19937_64 rng(o.seed);
  Model m;
  std::deque<QueuedPacket> queue[kDelayQueues];
  uint32_t packets[kDelayQueues] = {}, size[kDelayQueues] = {};
  for (int q = 0; q < kDelayQueues; ++q) {
    const uint32_t n = static_cast<uint32_t>(rng() % (o.initial_max + 1));
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t len = static_cast<uint8_t>(rng());
      queue[q].push_back({0, len, -1});
      ++packets[q];
      size[q] += 2u * len;
    }
  }
  uint64_t t = o.start_time;
  for (int f = 0; f < o.frames; ++f) {
    ModelFrame frame;
    for (int q = 0; q < kDelayQueues; ++q) {
      frame.snapshot.packets[q] = packets[q];
      frame.snapshot.size[q] = size[q];
    }
    if (f == o.step_back_frame) t -= std::min<uint64_t>(t, 100000);
    for (int e = 0; e < o.events_per_frame; ++e) {
      t += rng() % (o.time_step_max + 1);
      const uint8_t q = static_cast<uint8_t>(rng() % kDelayQueues);
      const unsigned pick = static_cast<unsigned>(rng() % 10);
      char type = pick < 4 ? 'S' : pick < 8 ? 'R' : 'D';
      if (q == o.hot_queue && pick >= 4 && pick < 6) type = 'S';
      if (type == 'R' && queue[q].empty() && !o.empty_removes) type = 'S';
      uint8_t len = static_cast<uint8_t>(rng());
      if (type == 'S') {
        queue[q].push_back({t, len, f});
        ++packets[q];
        size[q] += 2u * len;
      } else if (type == 'R') {
        if (queue[q].empty()) {
          m.empty_remove_frames[q].push_back(f);
        } else {
          const bool lifo = q == o.lifo_queue;
          const QueuedPacket p = lifo ? queue[q].back() : queue[q].front();
          if (lifo) {
            queue[q].pop_back();
          } else {
            queue[q].pop_front();
          }
          len = p.length;  // the board reports the removed packet's length
          m.removes.push_back({f, p.frame, q, p.time, t, p.length, len});
          --packets[q];
        }
        const uint32_t twice = 2u * len;
        size[q] = twice > size[q] ? 0 : size[q] - twice;
      }
      const bool bad = f == o.bad_time_frame && e == 0;
      frame.events.push_back({type, q, len, bad ? kDelayMaxTime + 1 + t : t, packets[q], size[q]});
    }
    m.frames.push_back(frame);
  }
  for (int q = 0; q < kDelayQueues; ++q) m.end_packets[q] = packets[q];
  return m;
}

using MatchKey = std::tuple<int, uint64_t, uint64_t, int, int>;  // queue, store, remove, lengths

MatchKey key_of(const DelayMatch &d) {
  return {d.queue, d.store_time, d.remove_time, d.length, d.remove_length};
}

struct Collected {
  std::vector<DelayMatch> matches;
};

void collect(const DelayMatch *matches, uint32_t n, void *ctx) {
  for (const DelayMatch &d : std::span(matches, n)) {
    EXPECT_EQ(d.delay, d.remove_time - d.store_time);
    EXPECT_LE(d.store_time, d.remove_time);
    static_cast<Collected *>(ctx)->matches.push_back(d);
  }
}

// Whether the matches come in order, the i-th as `expected` says.
struct InOrder {
  bool (*expected)(const DelayMatch &d, uint64_t i);
  uint64_t next = 0;
  bool ordered = true;
};

void check_in_order(const DelayMatch *matches, uint32_t n, void *ctx) {
  auto *c = static_cast<InOrder *>(ctx);
  for (const DelayMatch &d : std::span(matches, n)) c->ordered &= c->expected(d, c->next++);
}

// Feeds the frames not in `lost` as a capture does.
void feed_capture(DelayMatcher *m, const Model &model, const std::set<int> &lost) {
  for (int f = 0; f < static_cast<int>(model.frames.size()); ++f) {
    if (lost.count(f) != 0) continue;
    const ModelFrame &frame = model.frames[f];
    delay_frame(m, frame.snapshot);
    for (const ModelEvent &e : frame.events) delay_event(m, e.type, e.queue, e.length, e.time);
  }
}

void feed_lines(DelayMatcher *m, const Model &model, const std::set<int> &lost) {
  for (int f = 0; f < static_cast<int>(model.frames.size()); ++f) {
    if (lost.count(f) != 0) continue;
    for (const ModelEvent &e : model.frames[f].events) {
      delay_line_event(m, e.type, e.queue, e.length, e.time, e.packets, e.size);
    }
  }
}

std::string show(const std::set<int> &lost) {
  std::string s = "lost frames:";
  for (int f : lost) s += " " + std::to_string(f);
  return s;
}

// A lost stretch of frames that stores and removes on a queue while
// leaving both its counters where they were cannot be seen; the oracle
// below assumes none, and the fixtures are checked for it.
bool has_invisible_loss(const Model &model, const std::set<int> &lost) {
  const int n = static_cast<int>(model.frames.size());
  for (int f = 0; f < n;) {
    if (lost.count(f) == 0) {
      ++f;
      continue;
    }
    int g = f;
    while (g < n && lost.count(g) != 0) ++g;
    for (int q = 0; q < kDelayQueues; ++q) {
      // A store, or a remove that took a packet (one on an empty queue
      // changes nothing and costs nothing).
      bool moved = false;
      for (int h = f; h < g; ++h) {
        uint32_t packets = model.frames[h].snapshot.packets[q];
        for (const ModelEvent &e : model.frames[h].events) {
          if (e.queue != q) continue;
          moved |= e.type == 'S' || (e.type == 'R' && packets != 0);
          packets = e.packets;
        }
      }
      const DelaySnapshot &before = model.frames[f].snapshot;
      // A loss at the very end has no later frame to mislead.
      const bool same = g < n && model.frames[g].snapshot.packets[q] == before.packets[q] &&
                        model.frames[g].snapshot.size[q] == before.size[q];
      if (moved && same) return true;
    }
    f = g;
  }
  return false;
}

// What the matcher must find, from the frames: a queue restarts at each
// kept frame whose snapshot differs from the counters after the kept frame
// before it; a remove is matched when its store lies at or after the
// queue's latest (re)start, "stored before" when the latest start is the
// first kept frame, "after a loss" otherwise.
struct Expected {
  std::vector<MatchKey> matched[kDelayQueues];
  DelayCounts counts[kDelayQueues];
};

Expected expect_capture(const Model &model, const std::set<int> &lost) {
  Expected x;
  const int n = static_cast<int>(model.frames.size());
  std::vector<int> restart_at[kDelayQueues];  // per frame: the frame of the latest (re)start
  for (int q = 0; q < kDelayQueues; ++q) restart_at[q].assign(n, -1);
  int previous = -1;
  int latest[kDelayQueues];
  for (int f = 0; f < n; ++f) {
    if (lost.count(f) != 0) continue;
    for (int q = 0; q < kDelayQueues; ++q) {
      if (previous < 0) {
        latest[q] = f;
      } else {
        const ModelFrame &p = model.frames[previous];
        const uint32_t packets = p.snapshot.packets[q], size = p.snapshot.size[q];
        // counters after the previous kept frame
        uint32_t after_p = packets, after_s = size;
        for (const ModelEvent &e : p.events) {
          if (e.queue == q) {
            after_p = e.packets;
            after_s = e.size;
          }
        }
        if (after_p != model.frames[f].snapshot.packets[q] ||
            after_s != model.frames[f].snapshot.size[q]) {
          latest[q] = f;
          ++x.counts[q].loss_restarts;
        }
      }
      restart_at[q][f] = latest[q];
    }
    previous = f;
  }
  const int first_kept = [&] {
    for (int f = 0; f < n; ++f) {
      if (lost.count(f) == 0) return f;
    }
    return n;
  }();
  for (const TrueRemove &r : model.removes) {
    if (lost.count(r.frame) != 0) continue;
    const int start = restart_at[r.queue][r.frame];
    DelayCounts &c = x.counts[r.queue];
    if (r.store_frame >= start) {
      x.matched[r.queue].push_back(
          {r.queue, r.store_time, r.remove_time, r.store_length, r.remove_length});
      ++c.matched;
      if (r.store_length != r.remove_length) ++c.mismatches;
    } else if (start == first_kept) {
      ++c.stored_before;
    } else {
      ++c.after_loss;
    }
  }
  for (int q = 0; q < kDelayQueues; ++q) {
    for (int f : model.empty_remove_frames[q]) {
      if (lost.count(f) == 0) ++x.counts[q].empty_removes;
    }
  }
  return x;
}

void expect_counts_equal(const DelayCounts &a, const DelayCounts &b, const std::string &where) {
  EXPECT_EQ(a.matched, b.matched) << where;
  EXPECT_EQ(a.stored_before, b.stored_before) << where;
  EXPECT_EQ(a.after_loss, b.after_loss) << where;
  EXPECT_EQ(a.empty_removes, b.empty_removes) << where;
  EXPECT_EQ(a.untracked, b.untracked) << where;
  EXPECT_EQ(a.mismatches, b.mismatches) << where;
  EXPECT_EQ(a.loss_restarts, b.loss_restarts) << where;
  EXPECT_EQ(a.time_restarts, b.time_restarts) << where;
  EXPECT_EQ(a.abandoned, b.abandoned) << where;
  EXPECT_EQ(a.still_queued, b.still_queued) << where;
}

std::vector<MatchKey> keys_of_queue(const std::vector<DelayMatch> &all, int q) {
  std::vector<MatchKey> keys;
  for (const DelayMatch &d : all) {
    if (d.queue == q) keys.push_back(key_of(d));
  }
  return keys;
}

struct LossCase {
  const char *name;
  ModelOptions options;
  std::set<int> lost;
};

std::vector<LossCase> loss_cases() {
  std::vector<LossCase> cases;
  ModelOptions clean;
  cases.push_back({"clean capture", clean, {}});
  ModelOptions full = clean;
  full.initial_max = 2000;  // queues well filled when the capture begins
  full.seed = 2;
  cases.push_back({"queues full at the start", full, {}});
  cases.push_back({"one frame lost", clean, {57}});
  cases.push_back({"first and last frames lost", clean, {0, 199}});
  cases.push_back({"a run of frames lost", clean, {30, 31, 32, 33, 120}});
  ModelOptions empty = clean;
  empty.empty_removes = true;
  empty.initial_max = 0;
  empty.seed = 3;
  cases.push_back({"removes on empty queues", empty, {}});
  cases.push_back({"removes on empty queues, frames lost", empty, {10, 11, 150}});
  ModelOptions boundary = clean;
  boundary.start_time = 99999000;  // the run crosses 10^8 clock counts
  boundary.seed = 4;
  cases.push_back({"across 10^8", boundary, {77}});
  ModelOptions top = clean;
  top.start_time = kDelayMaxTime - 10000000;  // up to the clock's last count
  top.seed = 5;
  cases.push_back({"near 2^62", top, {5}});
  ModelOptions sparse = clean;
  sparse.events_per_frame = 3;  // most frames leave most queues alone
  sparse.seed = 6;
  std::set<int> many;
  for (int f = 1; f < 200; f += 7) many.insert(f);
  cases.push_back({"sparse frames, many lost", sparse, many});
  return cases;
}

TEST(DelayMatch, CaptureFindsEveryTruePairAndCountsTheRest) {
  for (const LossCase &c : loss_cases()) {
    const Model model = make_model(c.options);
    const std::string where = std::string(c.name) + ", " + show(c.lost);
    ASSERT_FALSE(has_invisible_loss(model, c.lost)) << where << ": fixture hides a loss";
    Collected got;
    DelayMatcher m;
    delay_init(&m, DelayMode::kWhole, collect, &got);
    feed_capture(&m, model, c.lost);
    delay_finish(&m);
    const Expected x = expect_capture(model, c.lost);
    for (int q = 0; q < kDelayQueues; ++q) {
      const std::string at = where + ", queue " + std::to_string(q);
      EXPECT_EQ(keys_of_queue(got.matches, q), x.matched[q]) << at;
      const DelayCounts &k = m.queues[q].counts;
      EXPECT_EQ(k.matched, x.counts[q].matched) << at;
      EXPECT_EQ(k.stored_before, x.counts[q].stored_before) << at;
      EXPECT_EQ(k.after_loss, x.counts[q].after_loss) << at;
      EXPECT_EQ(k.empty_removes, x.counts[q].empty_removes) << at;
      EXPECT_EQ(k.loss_restarts, x.counts[q].loss_restarts) << at;
      EXPECT_EQ(k.mismatches, 0u) << at;
      EXPECT_EQ(k.untracked, 0u) << at;
      EXPECT_EQ(k.time_restarts, 0u) << at;
      if (c.lost.count(c.options.frames - 1) == 0) {
        EXPECT_EQ(k.still_queued, model.end_packets[q]) << at;
      }
    }
    if (c.lost.empty()) {
      // Nothing lost: every remove of a packet stored in the capture matched.
      uint64_t stored_in_capture = 0;
      for (const TrueRemove &r : model.removes) stored_in_capture += r.store_frame >= 0;
      EXPECT_EQ(delay_total(m).matched, stored_in_capture) << where;
      EXPECT_EQ(delay_total(m).abandoned, 0u) << where;
    }
  }
}

TEST(DelayMatch, LostFrameThatLeftAQueueAloneCostsItNothing) {
  ModelOptions o;
  o.events_per_frame = 3;
  o.seed = 11;
  const Model model = make_model(o);
  // A frame with no store or remove on some queue, lost.
  for (int f = 1; f + 1 < o.frames; ++f) {
    std::set<int> touched;
    for (const ModelEvent &e : model.frames[f].events) {
      if (e.type != 'D') touched.insert(e.queue);
    }
    if (touched.size() == kDelayQueues) continue;
    Collected whole, cut;
    DelayMatcher a, b;
    delay_init(&a, DelayMode::kWhole, collect, &whole);
    delay_init(&b, DelayMode::kWhole, collect, &cut);
    feed_capture(&a, model, {});
    feed_capture(&b, model, {f});
    delay_finish(&a);
    delay_finish(&b);
    for (int q = 0; q < kDelayQueues; ++q) {
      if (touched.count(q) != 0) continue;
      EXPECT_EQ(keys_of_queue(cut.matches, q), keys_of_queue(whole.matches, q))
          << "frame " << f << " lost, queue " << q;
      EXPECT_EQ(b.queues[q].counts.loss_restarts, 0u) << "frame " << f << ", queue " << q;
    }
    return;
  }
  FAIL() << "fixture: every frame touches every queue";
}

TEST(DelayMatch, QueueThatIsNotFirstInFirstOutShowsAsMismatches) {
  ModelOptions o;
  o.lifo_queue = 5;
  o.seed = 12;
  const Model model = make_model(o);
  Collected got;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, collect, &got);
  feed_capture(&m, model, {});
  delay_finish(&m);
  for (int q = 0; q < kDelayQueues; ++q) {
    if (q == 5) {
      EXPECT_GT(m.queues[q].counts.mismatches, m.queues[q].counts.matched / 2);
    } else {
      EXPECT_EQ(m.queues[q].counts.mismatches, 0u) << "queue " << q;
    }
  }
  // Each mismatch is a match whose lengths differ, and only those.
  uint64_t differing = 0;
  for (const DelayMatch &d : got.matches) differing += d.length != d.remove_length;
  EXPECT_EQ(differing, delay_total(m).mismatches);
}

TEST(DelayMatch, EveryRemoveIsCountedExactlyOnce) {
  ModelOptions o;
  o.empty_removes = true;
  o.lifo_queue = 2;
  o.step_back_frame = 90;
  o.seed = 13;
  const Model model = make_model(o);
  for (uint64_t tracked : {uint64_t{3}, kDefaultTrackedPositions}) {
    DelayMatcher m;
    delay_init(&m, DelayMode::kWhole, nullptr, nullptr, tracked);
    feed_capture(&m, model, {4, 40, 41, 100});
    delay_finish(&m);
    uint64_t removes[kDelayQueues] = {};
    for (int f = 0; f < o.frames; ++f) {
      if (f == 4 || f == 40 || f == 41 || f == 100) continue;
      for (const ModelEvent &e : model.frames[f].events) removes[e.queue] += e.type == 'R';
    }
    for (int q = 0; q < kDelayQueues; ++q) {
      const DelayCounts &c = m.queues[q].counts;
      EXPECT_EQ(c.matched + c.stored_before + c.after_loss + c.empty_removes + c.untracked,
                removes[q])
          << "queue " << q << ", tracked " << tracked;
      EXPECT_EQ(c.still_queued, m.queues[q].packets);
    }
  }
}

// A handful of events whose outcome is plain to see.
struct Step {
  char type;
  uint8_t length;
  uint64_t time;
};

TEST(DelayMatch, TimeSteppingBackRestartsTheQueueAndNeverMakesADelay) {
  Collected got;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, collect, &got);
  DelaySnapshot empty = {};
  delay_frame(&m, empty);
  const std::vector<Step> steps = {
      {'S', 1, 1000},
      {'S', 2, 1010},
      {'R', 1, 1020},  // matched: 20
      {'R', 2, 500},   // time went back: after a loss
      {'S', 3, 600},
      {'R', 3, 650},                // matched again: 50
      {'S', 4, kDelayMaxTime + 1},  // beyond any clock: never matched
      {'R', 4, 700},
  };
  for (const Step &s : steps) delay_event(&m, s.type, 1, s.length, s.time);
  delay_flush(&m);
  ASSERT_EQ(got.matches.size(), 2u);
  EXPECT_EQ(got.matches[0].delay, 20u);
  EXPECT_EQ(got.matches[1].delay, 50u);
  const DelayCounts &c = m.queues[1].counts;
  EXPECT_EQ(c.time_restarts, 2u);
  EXPECT_EQ(c.after_loss, 1u);  // the remove at 500 took the packet stored at 1010
  EXPECT_EQ(c.abandoned, 1u);   // which was forgotten at the restart
  EXPECT_EQ(c.untracked, 1u);   // the store without a usable time
  EXPECT_EQ(m.queues[1].last_time, 700u);
}

TEST(DelayMatch, CounterWrapRestartsTheQueue) {
  DelayMatcher m;
  Collected got;
  delay_init(&m, DelayMode::kWhole, collect, &got);
  DelaySnapshot s = {};
  s.packets[0] = UINT32_MAX - 1;
  delay_frame(&m, s);
  delay_event(&m, 'S', 0, 1, 10);  // packets UINT32_MAX
  delay_event(&m, 'S', 0, 1, 11);  // wraps to 0, as the decoder's counter does
  delay_event(&m, 'R', 0, 1, 12);  // on what the counters say is an empty queue
  delay_flush(&m);
  EXPECT_EQ(m.queues[0].counts.loss_restarts, 1u);
  EXPECT_EQ(m.queues[0].counts.empty_removes, 1u);
  EXPECT_TRUE(got.matches.empty());
  EXPECT_EQ(m.queues[0].packets, 0u);
}

TEST(DelayMatch, MillionPacketQueueMatchesInOrderWithinItsMemory) {
  constexpr uint32_t kPackets = 1000000;
  // Store i at 10 + i, remove i at 10 + kPackets + 3 * i.
  InOrder check{[](const DelayMatch &d, uint64_t i) {
    return d.store_time == 10 + i && d.delay == kPackets + 2 * i && d.length == (i & 0xFF);
  }};
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, check_in_order, &check);
  DelaySnapshot backlog = {};
  backlog.packets[3] = kPackets;  // a million queued before the capture: counted, not held
  backlog.size[3] = 0;
  delay_frame(&m, backlog);
  for (uint32_t i = 0; i < kPackets; ++i) delay_event(&m, 'R', 3, 0, 5);
  EXPECT_EQ(m.queues[3].counts.stored_before, kPackets);
  EXPECT_LT(delay_memory_bytes(m), 16384u);  // not 9 MB: a count, not a list
  for (uint32_t i = 0; i < kPackets; ++i) delay_event(&m, 'S', 3, i & 0xFF, 10 + i);
  const size_t held = delay_memory_bytes(m);
  EXPECT_LE(held, size_t{kPackets} * 9 * 11 / 10) << "more than 9 bytes a packet, 10 % slack";
  for (uint32_t i = 0; i < kPackets; ++i) {
    delay_event(&m, 'R', 3, i & 0xFF, 10 + kPackets + 3 * uint64_t{i});
  }
  delay_flush(&m);
  EXPECT_EQ(check.next, kPackets);
  EXPECT_TRUE(check.ordered);
  EXPECT_EQ(m.queues[3].counts.mismatches, 0u);
}

// The ring of stores doubles while its oldest store sits anywhere in it:
// packets leave as the queue grows, through the sizes where the ring moves
// from the heap to pages of its own, which grow in place.
TEST(DelayMatch, RingGrowingAsPacketsLeaveKeepsEveryStoreInOrder) {
  struct Step {
    int stores, removes;
  };
  for (const Step step : {Step{3, 2}, Step{5, 1}, Step{2, 1}, Step{7, 6}}) {
    // Store i at time 10 i, so that a match tells which store it took; the
    // removes after it at the times just after.
    InOrder check{[](const DelayMatch &d, uint64_t i) {
      return d.store_time == 10 * i && d.length == (i * 7 & 0xFF) &&
             d.delay == d.remove_time - d.store_time;
    }};
    DelayMatcher m;
    delay_init(&m, DelayMode::kWhole, check_in_order, &check);
    delay_frame(&m, DelaySnapshot{});
    uint64_t stored = 0, time = 0;
    auto store = [&] {
      time = 10 * stored;
      delay_event(&m, 'S', 2, static_cast<uint32_t>(stored * 7 & 0xFF), time);
      ++stored;
    };
    auto remove = [&](uint64_t i) {
      delay_event(&m, 'R', 2, static_cast<uint32_t>(i * 7 & 0xFF), ++time);
    };
    uint64_t removed = 0;
    while (stored - removed < 600000) {
      for (int k = 0; k < step.stores; ++k) store();
      for (int k = 0; k < step.removes; ++k) remove(removed++);
    }
    while (removed < stored) remove(removed++);
    delay_flush(&m);
    EXPECT_EQ(check.next, stored) << step.stores << " stores, " << step.removes << " removes";
    EXPECT_TRUE(check.ordered) << step.stores << " stores, " << step.removes << " removes";
    EXPECT_EQ(m.queues[2].counts.mismatches, 0u);
  }
}

TEST(DelayMatch, StoresBehindTheTrackedPositionsAreCountedNotHeld) {
  Collected got;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, collect, &got, 4);
  DelaySnapshot s = {};
  s.packets[0] = 1;  // one packet before the capture: position 0 taken
  delay_frame(&m, s);
  for (uint64_t t = 1; t <= 10; ++t) delay_event(&m, 'S', 0, 0, t);  // positions 1..10
  for (uint64_t t = 11; t <= 15; ++t) delay_event(&m, 'R', 0, 0, t);
  delay_event(&m, 'S', 0, 0, 16);  // at position 5: untracked
  delay_event(&m, 'R', 0, 0, 17);
  for (uint64_t t = 18; t <= 30; ++t) delay_event(&m, 'R', 0, 0, t);
  delay_flush(&m);
  const DelayCounts &c = m.queues[0].counts;
  EXPECT_EQ(c.stored_before, 1u);
  EXPECT_EQ(c.matched, 3u);  // the stores at positions 1, 2, 3
  ASSERT_EQ(got.matches.size(), 3u);
  EXPECT_EQ(got.matches[2].store_time, 3u);
  EXPECT_EQ(got.matches[2].remove_time, 14u);
  EXPECT_EQ(c.untracked, 8u);  // positions 4..10 and the late store
  EXPECT_EQ(c.empty_removes, 19u - 1 - 3 - 8);

  // A hostile stream of stores without removes stays within the bound.
  DelayMatcher flood;
  delay_init(&flood, DelayMode::kWhole, nullptr, nullptr, 1024);
  delay_frame(&flood, DelaySnapshot{});
  for (uint64_t t = 0; t < 3000000; ++t) delay_event(&flood, 'S', 6, 1, t);
  EXPECT_LE(delay_memory_bytes(flood), 32768u);  // not 27 MB
  EXPECT_EQ(flood.queues[6].packets, 3000000u);
}

// --- Report lines.

TEST(DelayMatch, LinesAgreeWithTheCaptureWhereTheyCanSee) {
  for (const LossCase &c : loss_cases()) {
    if (c.options.empty_removes) continue;  // a first line cannot tell an empty queue
    const Model model = make_model(c.options);
    const std::string where = std::string(c.name) + ", " + show(c.lost);
    Collected from_capture, from_lines;
    DelayMatcher a, b;
    delay_init(&a, DelayMode::kWhole, collect, &from_capture);
    delay_init(&b, DelayMode::kWhole, collect, &from_lines);
    feed_capture(&a, model, c.lost);
    feed_lines(&b, model, c.lost);
    delay_finish(&a);
    delay_finish(&b);
    for (int q = 0; q < kDelayQueues; ++q) {
      const std::string at = where + ", queue " + std::to_string(q);
      EXPECT_EQ(keys_of_queue(from_lines.matches, q), keys_of_queue(from_capture.matches, q)) << at;
      const DelayCounts &x = a.queues[q].counts, &y = b.queues[q].counts;
      EXPECT_EQ(y.matched, x.matched) << at;
      EXPECT_EQ(y.empty_removes, x.empty_removes) << at;
      EXPECT_EQ(y.stored_before + y.after_loss, x.stored_before + x.after_loss) << at;
      // A snapshot sees a loss even where the queue has no later line.
      EXPECT_LE(y.loss_restarts, x.loss_restarts) << at;
      if (c.lost.empty()) {
        EXPECT_EQ(y.stored_before, x.stored_before) << at;
      }
    }
  }
}

TEST(DelayMatch, LinesRestartWhereTheirCountersJump) {
  Collected got;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, collect, &got);
  struct Line {
    char type;
    uint8_t length;
    uint64_t time;
    uint32_t packets, size;
  };
  const std::vector<Line> lines = {
      {'R', 1, 100, 2, 10},  // first line: 3 queued before it (lengths 1, 2, 3)
      {'S', 5, 110, 3, 20},  // behind the two left
      {'R', 2, 120, 2, 16},  // before
      {'R', 3, 130, 1, 10},  // before
      {'R', 5, 140, 0, 0},   // the store at 110: matched, 30
      {'R', 7, 150, 0, 0},   // on an empty queue
      {'S', 9, 160, 1, 18}, {'S', 9, 170, 5, 99},  // jumps: lines lost; 4 queued before this store
      {'R', 1, 180, 4, 97},                        // after the loss
      {'D', 0, 185, 4, 97}, {'R', 9, 190, 7, 70},  // jumps again
      {'S', 2, 200, 8, 74}, {'R', 50, 210, 7, 0},  // agrees only by the size counter's stop at 0
  };
  for (const Line &l : lines) delay_line_event(&m, l.type, 4, l.length, l.time, l.packets, l.size);
  delay_flush(&m);
  ASSERT_EQ(got.matches.size(), 1u);
  EXPECT_EQ(got.matches[0].store_time, 110u);
  EXPECT_EQ(got.matches[0].delay, 30u);
  const DelayCounts &c = m.queues[4].counts;
  EXPECT_EQ(c.stored_before, 3u);
  EXPECT_EQ(c.empty_removes, 1u);
  EXPECT_EQ(c.loss_restarts, 3u);
  EXPECT_EQ(c.after_loss, 3u);
  EXPECT_EQ(c.abandoned, 3u);  // the stores at 160, 170 and 200
  EXPECT_EQ(m.queues[4].packets, 7u);
}

TEST(DelayMatch, RestartingTheRunForgetsTheLeadingStores) {
  Collected got;
  DelayMatcher m;
  delay_init(&m, DelayMode::kWhole, collect, &got);
  delay_frame(&m, DelaySnapshot{});
  delay_event(&m, 'S', 2, 1, 100);
  delay_event(&m, 'S', 2, 1, 200);
  delay_event(&m, 'R', 2, 1, 300);
  delay_restart_run(&m);  // those times had only 19 bits
  delay_event(&m, 'R', 2, 1, uint64_t{1} << 40);
  delay_event(&m, 'S', 2, 1, (uint64_t{1} << 40) + 1);
  delay_event(&m, 'R', 2, 1, (uint64_t{1} << 40) + 9);
  delay_flush(&m);
  const DelayCounts &c = m.queues[2].counts;
  EXPECT_EQ(c.matched, 1u);  // only the one after the restart counts
  EXPECT_EQ(c.stored_before, 1u);
  EXPECT_EQ(got.matches.back().delay, 8u);
}

// --- Stretches.

struct Stretched {
  std::vector<DelayMatch> matches;  // in the order a writer would put them
  DelayMatcher merged;
};

// Matches the kept frames in stretches cut before each frame of `cuts`,
// each stretch on its own matcher, and merges them in order: all at once,
// or `by_queue`, each queue through a batch of its own as when the queues
// are merged side by side.
void run_stretched(const Model &model, const std::set<int> &lost, const std::vector<int> &cuts,
                   uint64_t tracked, bool by_queue, Stretched *out) {
  std::vector<int> kept;
  for (int f = 0; f < static_cast<int>(model.frames.size()); ++f) {
    if (lost.count(f) == 0) kept.push_back(f);
  }
  Collected merged_pairs;
  delay_init(&out->merged, DelayMode::kWhole, collect, &merged_pairs, tracked);
  size_t from = 0;
  std::vector<int> ends = cuts;
  ends.push_back(static_cast<int>(kept.size()));
  for (int end : ends) {
    const size_t to = std::min(static_cast<size_t>(std::max(end, 0)), kept.size());
    if (to < from) continue;
    Collected local;
    DelayMatcher stretch;
    delay_init(&stretch, DelayMode::kStretch, collect, &local, tracked);
    for (size_t i = from; i < to; ++i) {
      const ModelFrame &frame = model.frames[kept[i]];
      delay_frame(&stretch, frame.snapshot);
      for (const ModelEvent &e : frame.events) {
        delay_event(&stretch, e.type, e.queue, e.length, e.time);
      }
    }
    merged_pairs.matches.clear();
    if (by_queue) {
      delay_flush(&stretch);
      delay_flush(&out->merged);
      for (unsigned q = 0; q < kDelayQueues; ++q) {
        DelayMatcher batch;
        batch.sink = out->merged.sink;
        batch.sink_ctx = out->merged.sink_ctx;
        delay_merge_stretch_queue(&out->merged, &stretch, q, &batch);
      }
    } else {
      delay_merge_stretch(&out->merged, &stretch);
    }
    // The pairs the merge found come first: they are each queue's earliest
    // removes in the stretch.
    out->matches.insert(out->matches.end(), merged_pairs.matches.begin(),
                        merged_pairs.matches.end());
    out->matches.insert(out->matches.end(), local.matches.begin(), local.matches.end());
    from = to;
  }
  delay_finish(&out->merged);
}

TEST(DelayMatch, StretchesMergedGiveExactlyTheOnePass) {
  struct Case {
    const char *name;
    ModelOptions options;
    std::set<int> lost;
    uint64_t tracked;
  };
  std::vector<Case> cases;
  ModelOptions plain;
  plain.seed = 21;
  cases.push_back({"clean", plain, {}, kDefaultTrackedPositions});
  ModelOptions full = plain;
  full.initial_max = 3000;
  full.seed = 22;
  cases.push_back({"full at the start", full, {}, kDefaultTrackedPositions});
  cases.push_back({"losses", plain, {3, 50, 51, 52, 130, 199}, kDefaultTrackedPositions});
  ModelOptions rough = plain;
  rough.empty_removes = true;
  rough.lifo_queue = 6;
  rough.step_back_frame = 100;
  rough.initial_max = 5;
  rough.seed = 23;
  cases.push_back({"empty removes, LIFO, time back", rough, {20, 140}, kDefaultTrackedPositions});
  ModelOptions hot = plain;
  hot.hot_queue = 1;
  hot.initial_max = 50;
  hot.seed = 24;
  cases.push_back({"a growing queue, few tracked", hot, {60}, 7});
  cases.push_back({"rough, one tracked", rough, {}, 1});
  ModelOptions bad = rough;
  bad.bad_time_frame = bad.step_back_frame;  // a time beyond the clock, then one stepped back
  bad.seed = 26;
  cases.push_back({"a time beyond the clock", bad, {}, kDefaultTrackedPositions});
  ModelOptions sparse = plain;
  sparse.events_per_frame = 2;
  sparse.seed = 25;
  cases.push_back({"sparse", sparse, {8, 9}, 3});
  for (const Case &c : cases) {
    const Model model = make_model(c.options);
    Collected one;
    DelayMatcher whole;
    delay_init(&whole, DelayMode::kWhole, collect, &one, c.tracked);
    feed_capture(&whole, model, c.lost);
    delay_finish(&whole);
    const int kept = c.options.frames - static_cast<int>(c.lost.size());
    std::mt19937_64 rng(c.options.seed * 7919);
    std::vector<std::vector<int>> splits = {{}, {0}, {1}, {kept - 1}, {kept / 2, kept / 2}};
    std::vector<int> every;
    for (int i = 1; i < kept; ++i) every.push_back(i);  // a stretch per frame
    splits.push_back(every);
    for (int r = 0; r < 6; ++r) {
      std::vector<int> cut;
      const int n = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) cut.push_back(static_cast<int>(rng() % (kept + 1)));
      std::sort(cut.begin(), cut.end());
      splits.push_back(cut);
    }
    for (size_t k = 0; k < 2 * splits.size(); ++k) {
      const std::vector<int> &cut = splits[k / 2];
      const bool by_queue = k % 2 == 1;
      std::string where = std::string(c.name) + (by_queue ? ", by queue" : "") + ", cuts:";
      for (int x : cut) where += " " + std::to_string(x);
      Stretched s;
      run_stretched(model, c.lost, cut, c.tracked, by_queue, &s);
      for (int q = 0; q < kDelayQueues; ++q) {
        const std::string at = where + ", queue " + std::to_string(q);
        EXPECT_EQ(keys_of_queue(s.matches, q), keys_of_queue(one.matches, q)) << at;
        expect_counts_equal(s.merged.queues[q].counts, whole.queues[q].counts, at);
        EXPECT_EQ(s.merged.queues[q].packets, whole.queues[q].packets) << at;
        EXPECT_EQ(s.merged.queues[q].size, whole.queues[q].size) << at;
        EXPECT_EQ(s.merged.queues[q].unknown, whole.queues[q].unknown) << at;
        EXPECT_EQ(s.merged.queues[q].stored, whole.queues[q].stored) << at;
      }
    }
  }
}

TEST(DelayMatch, StretchKeepsAtMostTheTrackedPendingRemoves) {
  DelayMatcher stretch;
  delay_init(&stretch, DelayMode::kStretch, nullptr, nullptr, 16);
  DelaySnapshot s = {};
  s.packets[7] = 1000000;
  delay_frame(&stretch, s);
  for (uint64_t t = 0; t < 1000000; ++t) delay_event(&stretch, 'R', 7, 0, t);
  EXPECT_EQ(stretch.queues[7].pending.count, 1000000u);
  EXPECT_LE(delay_memory_bytes(stretch), 8192u);  // not 9 MB
  // Merged after a carry that stored 10 of those packets at the end of its
  // run: the first 999,990 were queued before the capture, the last 10 are
  // paired with their stores.
  Collected got;
  DelayMatcher carry;
  delay_init(&carry, DelayMode::kWhole, collect, &got, 16);
  DelaySnapshot before = {};
  before.packets[7] = 999990;
  delay_frame(&carry, before);
  for (uint64_t t = 0; t < 10; ++t) delay_event(&carry, 'S', 7, 0, 0);
  delay_merge_stretch(&carry, &stretch);
  // Those ten stores stood behind 999,990 packets: beyond 16 positions,
  // untracked. With a bound that covers them they pair.
  EXPECT_EQ(carry.queues[7].counts.stored_before, 999990u);
  EXPECT_EQ(carry.queues[7].counts.untracked, 10u);
  EXPECT_TRUE(got.matches.empty());

  DelayMatcher stretch2, carry2;
  Collected got2;
  delay_init(&stretch2, DelayMode::kStretch, nullptr, nullptr);
  delay_init(&carry2, DelayMode::kWhole, collect, &got2);
  delay_frame(&stretch2, s);
  for (uint64_t t = 0; t < 1000000; ++t) delay_event(&stretch2, 'R', 7, 0, 100 + t);
  delay_frame(&carry2, before);
  for (uint64_t t = 0; t < 10; ++t) delay_event(&carry2, 'S', 7, 0, 50 + t);
  delay_merge_stretch(&carry2, &stretch2);
  ASSERT_EQ(got2.matches.size(), 10u);
  EXPECT_EQ(got2.matches[0].store_time, 50u);
  EXPECT_EQ(got2.matches[0].remove_time, 100u + 999990);
  EXPECT_EQ(carry2.queues[7].counts.stored_before, 999990u);
}

}  // namespace
