// The inline road of usual events against pipeline_event: the same frames
// fed with the road and without it (FrameFeed::usual_road = false sends
// every event through pipeline_event) must leave every slice cell, queue
// track, count, matching queue, histogram bucket and feed field exactly
// alike, after the last frame and again after the finish. The frames come
// from a small seeded model of the board's eight queues, so that most
// events are usual while the unusual ones (a remove longer than the queue
// holds, an empty queue's remove, a lost frame, a time stepping back, the
// early events before the first timestamp record, a later run, a store
// behind the tracked positions, a slice that must widen) turn up among
// them, each case with the pipeline set up as the program sets it up: a
// whole run, or one stretch of a capture analysed on its own.
#include "tools/quemon-slices/usual_event.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/event-frame/event_frame_layout.hpp"
#include "tests/support/event_frames.hpp"
#include "tools/quemon-slices/capture_frames.hpp"
#include "tools/quemon-slices/delay_road.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

namespace {

constexpr uint16_t kEtherType = 0x9999;
/// Words of an 8000-byte frame: (8000 - 112) / 4.
constexpr size_t kLongFrameWords = (8000 - event_frame::kEventAreaOffset) / 4;

// --- The board's model.

enum class Lead : uint8_t {
  kNone,      ///< the first event already follows a timestamp record
  kEarly,     ///< times below 2^19 without a record, then a jump far beyond
  kRunsPast,  ///< times below 2^19 without a record, and a clock that runs past 2^19
};

/// How the model's frames come out. Probabilities are per event unless
/// said otherwise.
struct Stream {
  uint32_t seed = 1;
  int frames = 160;
  uint32_t min_events = 10, max_events = 90;
  uint64_t start = 3'000'000'000;  ///< the first time, for Lead::kNone
  Lead lead = Lead::kNone;
  int lead_frames = 6;           ///< frames of the leading run (Lead::kEarly)
  uint32_t stored_before = 0;    ///< at most this many packets queued at the first frame
  double overlong = 0;           ///< a remove of more than the size counter holds
  double empty = 0.02;           ///< a remove chosen for an empty queue
  double mismatch = 0.01;        ///< a remove whose length is not its store's
  double back_in_frame = 0;      ///< the time steps back between two events
  double back_across = 0;        ///< per frame: the time steps back at its start
  double lost = 0;               ///< per frame: left out of the stream
  int later_run_at = -1;         ///< the frame where the time falls back below 2^19
  int later_run_frames = 5;      ///< ... for this many frames, then jumps
  double record_at_start = 0.3;  ///< per frame: a timestamp record comes first
  double big_gap = 0.002;
  uint64_t big_gap_max = 20'000'000;
  /// Every so many frames (0: never) a frame of kLongFrameWords words: a
  /// burst of stores on one queue, then as many removes.
  int long_every = 0;
  /// The board's size counter is what its queued packets hold, not what
  /// the lengths of the removes say: after a remove longer than the
  /// queue, the next snapshot differs from the counter the decoder
  /// stopped at 0, and no frame was lost.
  bool board_true_size = false;
};

struct StreamEvent {
  uint64_t time;
  unsigned queue;
  event_frame::Type type;
};

struct Frames {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> long_frame;
  int lost = 0;
  /// Every event's time and queue in the stream, in order.
  std::vector<StreamEvent> events;
};

class Board {
 public:
  explicit Board(const Stream &s) : s_(s), rng_(s.seed) {
    t_ = s.lead == Lead::kNone       ? s.start + rng_() % 1000
         : s.lead == Lead::kRunsPast ? kEarlyWindow - 20'000 + rng_() % 1000
                                     : rng_() % 1000;
    for (int k = 0; k < kQueues; ++k) {
      const uint32_t n =
          s.stored_before == 0 ? 0 : static_cast<uint32_t>(rng_() % (s.stored_before + 1));
      for (uint32_t i = 0; i < n; ++i) {
        const auto len = static_cast<uint8_t>(rng_());
        lengths_[k].push_back(len);
        ++packets_[k];
        size_[k] += 2u * len;
      }
    }
  }

  Frames make() {
    Frames out;
    for (int i = 0; i < s_.frames; ++i) {
      const bool long_frame = s_.long_every != 0 && i % s_.long_every == s_.long_every / 2;
      events_.clear();
      std::vector<uint8_t> frame = long_frame ? burst_frame() : next_frame(i);
      // A frame lost: the board moved on, the capture never had it.
      if (i > 0 && !long_frame && chance(s_.lost)) {
        ++out.lost;
        continue;
      }
      out.events.insert(out.events.end(), events_.begin(), events_.end());
      out.frames.push_back(std::move(frame));
      out.long_frame.push_back(long_frame);
    }
    return out;
  }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  testkit::FrameSnapshot snapshot() const {
    testkit::FrameSnapshot snap{};
    for (int k = 0; k < kQueues; ++k) snap[k] = {size_[k], packets_[k]};
    return snap;
  }

  void stamp(std::vector<uint32_t> *words) {
    words->push_back(event_frame::stamp_first_word(t_));
    words->push_back(event_frame::stamp_second_word(t_));
    window_ = t_ >> event_frame::kEventTimeBits;
  }

  // The event at the board's time, behind a record when its window moved,
  // and the counters moved by the decoder's rules.
  void put(std::vector<uint32_t> *words, event_frame::Type type, unsigned q, uint8_t len) {
    if (t_ >> event_frame::kEventTimeBits != window_) stamp(words);
    words->push_back(event_frame::event_word(type, q, len, t_));
    events_.push_back({t_, q, type});
    const uint32_t twice = 2u * len;
    if (type == event_frame::kStore) {
      ++packets_[q];
      size_[q] += twice;
      lengths_[q].push_back(len);
    } else if (type == event_frame::kRemove) {
      if (packets_[q] != 0) --packets_[q];
      size_[q] = twice > size_[q] ? 0 : size_[q] - twice;
      if (!lengths_[q].empty()) lengths_[q].pop_front();
      if (packets_[q] == 0) lengths_[q].clear();
    }
    if (s_.board_true_size) {
      size_[q] = 0;
      for (uint8_t l : lengths_[q]) size_[q] += 2u * l;
    }
  }

  void advance(bool in_lead) {
    uint64_t gap = chance(s_.big_gap) && !in_lead ? 100'000 + rng_() % s_.big_gap_max : rng_() % 60;
    if (in_lead && t_ + gap >= kEarlyWindow) gap = 0;
    t_ += gap;
    if (chance(s_.back_in_frame)) t_ -= std::min<uint64_t>(t_, 1 + rng_() % 400);
  }

  std::vector<uint8_t> next_frame(int i) {
    const testkit::FrameSnapshot snap = snapshot();
    std::vector<uint32_t> words;
    // The leading run ends in a jump; a later run falls back below 2^19
    // and then jumps again.
    if (s_.lead == Lead::kEarly && i == s_.lead_frames) t_ += 5'000'000'000;
    if (i == s_.later_run_at) {
      high_before_ = t_;
      t_ = rng_() % 5000;
    }
    if (s_.later_run_at >= 0 && i == s_.later_run_at + s_.later_run_frames) {
      t_ = high_before_ + 4 * kEarlyWindow;
    }
    // Held below 2^19 until the jump.
    const bool in_lead =
        (s_.lead == Lead::kEarly && i < s_.lead_frames) ||
        (s_.later_run_at >= 0 && i >= s_.later_run_at && i < s_.later_run_at + s_.later_run_frames);
    if (chance(s_.back_across)) {
      t_ -= std::min<uint64_t>(t_, chance(0.3) ? 2 * kEarlyWindow : 1 + rng_() % 3000);
    }
    // Below 2^19 the events need no record: the decoder's time base is 0.
    if (t_ >= kEarlyWindow && chance(s_.record_at_start)) stamp(&words);
    const uint32_t n =
        s_.min_events + static_cast<uint32_t>(rng_() % (s_.max_events - s_.min_events + 1));
    for (uint32_t e = 0; e < n; ++e) {
      advance(in_lead);
      one_event(&words);
    }
    return testkit::event_frame(words, snap, kEtherType);
  }

  void one_event(std::vector<uint32_t> *words) {
    // Queues 0..2 busier than the others, each with a load it hovers around.
    unsigned q = static_cast<unsigned>(rng_() % 11);
    if (q >= kQueues) q -= kQueues;
    const uint32_t load = 2 + 3 * q;
    const unsigned r = static_cast<unsigned>(rng_() % 100);
    if (r < 12) {
      put(words, event_frame::kDrop, q, static_cast<uint8_t>(rng_()));
      return;
    }
    const bool store = packets_[q] == 0 ? !chance(s_.empty) : r < (packets_[q] < load ? 62u : 45u);
    if (store) {
      put(words, event_frame::kStore, q, static_cast<uint8_t>(rng_()));
      return;
    }
    uint8_t len = lengths_[q].empty() ? static_cast<uint8_t>(rng_()) : lengths_[q].front();
    if (size_[q] < 500 && chance(s_.overlong)) {
      len = static_cast<uint8_t>(std::min<uint32_t>(255, size_[q] / 2 + 1 + rng_() % 8));
    } else if (chance(s_.mismatch)) {
      len = static_cast<uint8_t>(rng_());
    }
    put(words, event_frame::kRemove, q, len);
  }

  // Half stores, half removes on one queue, a clock count or two apart:
  // every remove matches, all of them inside one frame.
  std::vector<uint8_t> burst_frame() {
    const testkit::FrameSnapshot snap = snapshot();
    const unsigned q = static_cast<unsigned>(rng_() % kQueues);
    std::vector<uint32_t> words;
    stamp(&words);
    const size_t half = (kLongFrameWords - words.size()) / 2;
    for (size_t i = 0; i < half; ++i) {
      t_ += rng_() % 3;
      put(&words, event_frame::kStore, q, static_cast<uint8_t>(rng_()));
    }
    for (size_t i = 0; i < half; ++i) {
      t_ += rng_() % 3;
      put(&words, event_frame::kRemove, q, lengths_[q].front());
    }
    return testkit::event_frame(words, snap, kEtherType);
  }

  Stream s_;
  std::mt19937_64 rng_;
  uint64_t t_ = 0;
  uint64_t window_ = 0;  // the decoder starts from a time base of 0
  uint64_t high_before_ = 0;
  uint32_t packets_[kQueues] = {}, size_[kQueues] = {};
  std::deque<uint8_t> lengths_[kQueues];  // the queued packets' lengths, oldest first
  std::vector<StreamEvent> events_;       // the frame's events
};

// --- The pipeline, set up as the program sets it up.

struct PipelineSetup {
  uint32_t slices = 64;
  bool slice_delays = false;  ///< each slice keeps its delays (the slice table)
  Selection selection{};
  RelativeBounds relative{};  ///< --from/--to in seconds, as clock-count offsets
  bool keep_early = false;
  bool delays = true;
  uint64_t tracked = kDefaultTrackedPositions;
  bool stretch = false;  ///< one stretch of a capture (kStretch matching)
  bool anchored = true;  ///< the stretch's slices anchored at the run's first
  /// The selection's window from just after an event's time to just before
  /// another's, both of selected queues, a quarter and three quarters into
  /// the stream: an event the road must leave lies one clock count outside
  /// each end.
  bool window_at_events = false;
  /// The window's end at the time of a store or drop, past the middle of
  /// the stream, whose queue's previous event came later: that event lay
  /// beyond the window and moved only the matching's time.
  bool window_end_at_step_back = false;
  uint64_t anchor = 2'999'000'000;
};

// Counts the matches handed over through the matcher's batch: those the
// inline road takes never pass there.
struct CountedSink {
  DelaySink inner = nullptr;
  void *ctx = nullptr;
  uint64_t calls = 0;
};

void counted_sink(const DelayMatch *matches, uint32_t n, void *ctx) {
  auto *c = static_cast<CountedSink *>(ctx);
  c->calls += n;
  c->inner(matches, n, c->ctx);
}

struct Feeding {
  std::unique_ptr<Pipeline> pipeline = std::make_unique<Pipeline>();
  std::unique_ptr<DelayRoad> road = std::make_unique<DelayRoad>();
  FrameFeed feed;
  std::string error;
  CountedSink sink;
  ~Feeding() { pipeline_free(pipeline.get()); }
};

void set_up(Feeding *r, const PipelineSetup &s, bool usual_road) {
  Pipeline &p = *r->pipeline;
  if (s.stretch) {
    // As a worker sets up each stretch from the settled run's plan.
    StretchPlan plan;
    plan.selection = s.selection;
    plan.keep_early = s.keep_early;
    plan.slices = s.slices;
    plan.slice_table = s.slice_delays;
    plan.delays = s.delays;
    plan.tracked = s.tracked;
    pipeline_init_stretch(&p, plan, r->road.get(), s.anchored ? &s.anchor : nullptr);
  } else {
    // As the program sets up a whole capture read on one thread.
    pipeline_init(&p, s.selection, s.keep_early, s.slices, nullptr, false, s.slice_delays);
    p.relative = s.relative;
    if (s.delays) {
      DelayRoad *d = r->road.get();
      delay_road_init(d, s.selection.queues, s.selection.from, s.selection.to, &p.slicer, nullptr);
      if (s.tracked != kDefaultTrackedPositions) {
        delay_init(&d->matcher, DelayMode::kWhole, d->matcher.sink, d->matcher.sink_ctx, s.tracked);
      }
      p.delays = d;
    }
    p.delay_frames = true;
  }
  if (p.delays != nullptr) {
    DelayMatcher &m = p.delays->matcher;
    r->sink = {m.sink, m.sink_ctx, 0};
    m.sink = counted_sink;
    m.sink_ctx = &r->sink;
  }
  r->feed.pipeline = &p;
  r->feed.layout = kEthernetLayout;
  r->feed.ethertype = kEtherType;
  r->feed.error = &r->error;
  r->feed.usual_road = usual_road;
}

// --- The comparison: every difference, the first few spelled out.

std::string show(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}
std::string show(uint8_t v) {
  return std::to_string(v);
}
std::string show(UnknownKind v) {
  return std::to_string(static_cast<int>(v));
}
template <class T>
std::string show(const T &v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

class Diff {
 public:
  template <class T>
  void eq(const std::string &what, const T &with, const T &without) {
    if (with == without) return;
    if (++count_ <= 12)
      lines_ += "\n  " + what + ": " + show(with) + " with the road, " + show(without) + " without";
  }
  uint64_t count() const { return count_; }
  const std::string &lines() const { return lines_; }

 private:
  uint64_t count_ = 0;
  std::string lines_;
};

// The names of the differences are made only where there are some: a
// table of 4096 slices has tens of thousands of fields.
bool same_cell(const SliceCell &c, const SliceCell &e) {
  return c.counts == e.counts && c.events[0] == e.events[0] && c.events[1] == e.events[1] &&
         c.events[2] == e.events[2] && c.first == e.first && c.last == e.last &&
         c.packets_min == e.packets_min && c.packets_max == e.packets_max &&
         c.size_min == e.size_min && c.size_max == e.size_max && c.packets_sum == e.packets_sum &&
         c.size_sum == e.size_sum;
}

// A slice's delays by what they count, whether in 32- or 64-bit counters.
uint64_t slice_counter(const SliceDelays &s, size_t at) {
  return s.wide ? s.wide[at] : s.narrow[at];
}

void compare_slice_delays(Diff *d, const std::string &at, const SliceDelays &a,
                          const SliceDelays &b) {
  d->eq(at + "delays count", a.count, b.count);
  d->eq(at + "delays octaves", a.octaves, b.octaves);
  if (a.count != b.count || a.octaves != b.octaves || a.count == 0) return;
  d->eq(at + "delays min", a.min, b.min);
  d->eq(at + "delays max", a.max, b.max);
  const size_t n = static_cast<size_t>(__builtin_popcountll(a.octaves)) * kSliceDelayBuckets;
  for (size_t i = 0; i < n; ++i) {
    d->eq(at + "delays counter " + std::to_string(i), slice_counter(a, i), slice_counter(b, i));
  }
}

void compare_slicer(Diff *d, const Slicer &a, const Slicer &b) {
  d->eq("slicer capacity", a.capacity, b.capacity);
  d->eq("slicer shift", a.shift, b.shift);
  d->eq("slicer started", a.started, b.started);
  d->eq("slicer anchored", a.anchored, b.anchored);
  d->eq("slicer t0", a.t0, b.t0);
  d->eq("slicer latest", a.latest, b.latest);
  d->eq("slicer first_time", a.first_time, b.first_time);
  d->eq("slicer delay_low", a.delay_low, b.delay_low);
  d->eq("slicer late", a.late, b.late);
  d->eq("slicer finished", a.finished, b.finished);
  d->eq("slicer keep_delays", a.keep_delays, b.keep_delays);
  for (int k = 0; k < kQueues; ++k) {
    const QueueTrack &x = a.queues[k], &y = b.queues[k];
    const std::string q = "queue " + std::to_string(k) + " ";
    d->eq(q + "started", x.started, y.started);
    d->eq(q + "first", x.first, y.first);
    d->eq(q + "last", x.last, y.last);
    d->eq(q + "since", x.since, y.since);
    d->eq(q + "packets", x.packets, y.packets);
    d->eq(q + "size", x.size, y.size);
    d->eq(q + "cells", x.cells.size(), y.cells.size());
    for (size_t i = 0; i < std::min(x.cells.size(), y.cells.size()); ++i) {
      const SliceCell &c = x.cells[i], &e = y.cells[i];
      if (same_cell(c, e)) continue;
      const std::string at = q + "slice " + std::to_string(i) + " ";
      d->eq(at + "counts", c.counts, e.counts);
      for (int t = 0; t < 3; ++t)
        d->eq(at + "events[" + std::to_string(t) + "]", c.events[t], e.events[t]);
      d->eq(at + "first", c.first, e.first);
      d->eq(at + "last", c.last, e.last);
      d->eq(at + "packets_min", c.packets_min, e.packets_min);
      d->eq(at + "packets_max", c.packets_max, e.packets_max);
      d->eq(at + "size_min", c.size_min, e.size_min);
      d->eq(at + "size_max", c.size_max, e.size_max);
      d->eq(at + "packets_sum", c.packets_sum, e.packets_sum);
      d->eq(at + "size_sum", c.size_sum, e.size_sum);
    }
    const SliceDelayCells &x_delays = a.delays[k], &y_delays = b.delays[k];
    d->eq(q + "delay cells", x_delays.size(), y_delays.size());
    for (size_t i = 0; i < std::min(x_delays.size(), y_delays.size()); ++i) {
      if (x_delays[i].count == 0 && y_delays[i].count == 0) continue;
      compare_slice_delays(d, q + "slice " + std::to_string(i) + " ", x_delays[i], y_delays[i]);
    }
  }
}

void compare_pipeline(Diff *d, const Pipeline &a, const Pipeline &b) {
  d->eq("events", a.events, b.events);
  d->eq("selected", a.selected, b.selected);
  d->eq("leading", a.leading, b.leading);
  d->eq("lead_max", a.lead_max, b.lead_max);
  d->eq("selection from", a.selection.from, b.selection.from);
  d->eq("selection to", a.selection.to, b.selection.to);
  d->eq("span leading", a.span.leading, b.span.leading);
  d->eq("span lead_max", a.span.lead_max, b.span.lead_max);
  d->eq("span events", a.span.events, b.span.events);
  d->eq("span low", a.span.low, b.span.low);
  d->eq("span high", a.span.high, b.span.high);
  d->eq("relative based", a.relative.based, b.relative.based);
  d->eq("relative lead", a.relative.lead, b.relative.lead);
  d->eq("stop", a.stop, b.stop);
  for (int k = 0; k < kQueues; ++k) {
    d->eq("left_out " + std::to_string(k), a.left_out[k], b.left_out[k]);
    d->eq("lead_counts " + std::to_string(k), a.lead_counts[k], b.lead_counts[k]);
  }
  compare_slicer(d, a.slicer, b.slicer);
}

void compare_counts(Diff *d, const std::string &q, const DelayCounts &a, const DelayCounts &b) {
  d->eq(q + "matched", a.matched, b.matched);
  d->eq(q + "stored_before", a.stored_before, b.stored_before);
  d->eq(q + "after_loss", a.after_loss, b.after_loss);
  d->eq(q + "empty_removes", a.empty_removes, b.empty_removes);
  d->eq(q + "untracked", a.untracked, b.untracked);
  d->eq(q + "mismatches", a.mismatches, b.mismatches);
  d->eq(q + "loss_restarts", a.loss_restarts, b.loss_restarts);
  d->eq(q + "time_restarts", a.time_restarts, b.time_restarts);
  d->eq(q + "abandoned", a.abandoned, b.abandoned);
  d->eq(q + "still_queued", a.still_queued, b.still_queued);
}

// The stores in the ring's order, oldest first.
std::vector<std::pair<uint64_t, uint8_t>> ring_contents(const StoreRing &r) {
  std::vector<std::pair<uint64_t, uint8_t>> out;
  for (size_t i = 0; i < r.used; ++i) {
    const size_t at = (r.head + i) & (r.capacity - 1);
    out.emplace_back(r.times[at], r.lengths[at]);
  }
  return out;
}

void compare_match(Diff *d, int k, const QueueMatch &a, const QueueMatch &b) {
  const std::string q = "match " + std::to_string(k) + " ";
  d->eq(q + "started", a.started, b.started);
  d->eq(q + "slow", a.slow, b.slow);
  d->eq(q + "packets", a.packets, b.packets);
  d->eq(q + "size", a.size, b.size);
  d->eq(q + "last_time", a.last_time, b.last_time);
  d->eq(q + "unknown", a.unknown, b.unknown);
  d->eq(q + "unknown_kind", a.unknown_kind, b.unknown_kind);
  d->eq(q + "stored", a.stored, b.stored);
  compare_counts(d, q, a.counts, b.counts);
  const auto x = ring_contents(a.stores), y = ring_contents(b.stores);
  d->eq(q + "ring used", x.size(), y.size());
  for (size_t i = 0; x != y && i < std::min(x.size(), y.size()); ++i) {
    d->eq(q + "ring time " + std::to_string(i), x[i].first, y[i].first);
    d->eq(q + "ring length " + std::to_string(i), x[i].second, y[i].second);
  }
  d->eq(q + "pending count", a.pending.count, b.pending.count);
  d->eq(q + "pending kept", a.pending.times.size(), b.pending.times.size());
  for (size_t i = 0; a.pending.times != b.pending.times &&
                     i < std::min(a.pending.times.size(), b.pending.times.size());
       ++i) {
    d->eq(q + "pending time " + std::to_string(i), a.pending.times[i], b.pending.times[i]);
  }
  d->eq(q + "pending lengths", a.pending.lengths.size(), b.pending.lengths.size());
  for (size_t i = 0; a.pending.lengths != b.pending.lengths &&
                     i < std::min(a.pending.lengths.size(), b.pending.lengths.size());
       ++i) {
    d->eq(q + "pending length " + std::to_string(i), a.pending.lengths[i], b.pending.lengths[i]);
  }
  d->eq(q + "had_event", a.had_event, b.had_event);
  d->eq(q + "first_time", a.first_time, b.first_time);
  d->eq(q + "entry_packets", a.entry_packets, b.entry_packets);
  d->eq(q + "entry_size", a.entry_size, b.entry_size);
}

// Every bucket, an octave not yet allocated reading as zeros.
void compare_histogram(Diff *d, const std::string &what, const DelayHistogram &a,
                       const DelayHistogram &b) {
  d->eq(what + " sub_bits", a.sub_bits, b.sub_bits);
  d->eq(what + " count", a.count, b.count);
  d->eq(what + " sum", a.sum, b.sum);
  d->eq(what + " min", a.min, b.min);
  d->eq(what + " max", a.max, b.max);
  if (a.sub_bits != b.sub_bits) return;
  const size_t width = size_t{1} << a.sub_bits;
  const size_t octaves = std::max(a.octaves.size(), b.octaves.size());
  for (size_t o = 0; o < octaves; ++o) {
    const uint64_t *x = o < a.octaves.size() ? a.octaves[o].get() : nullptr;
    const uint64_t *y = o < b.octaves.size() ? b.octaves[o].get() : nullptr;
    if (x == nullptr && y == nullptr) continue;
    bool same = true;
    for (size_t i = 0; i < width && same; ++i) {
      same = (x != nullptr ? x[i] : 0) == (y != nullptr ? y[i] : 0);
    }
    if (same) continue;
    for (size_t i = 0; i < width; ++i) {
      d->eq(what + " octave " + std::to_string(o) + " bucket " + std::to_string(i),
            x != nullptr ? x[i] : uint64_t{0}, y != nullptr ? y[i] : uint64_t{0});
    }
  }
}

void compare_road(Diff *d, const DelayRoad &a, const DelayRoad &b) {
  d->eq("matcher tracked", a.matcher.tracked, b.matcher.tracked);
  d->eq("matcher batched", a.matcher.batched, b.matcher.batched);
  for (int k = 0; k < kDelayQueues; ++k) {
    compare_match(d, k, a.matcher.queues[k], b.matcher.queues[k]);
    compare_histogram(d, "summary " + std::to_string(k), a.summary[k], b.summary[k]);
    d->eq("held_matched " + std::to_string(k), a.held_matched[k], b.held_matched[k]);
    d->eq("held_mismatches " + std::to_string(k), a.held_mismatches[k], b.held_mismatches[k]);
  }
  d->eq("road from", a.from, b.from);
  d->eq("road to", a.to, b.to);
  d->eq("road leading", a.leading, b.leading);
  d->eq("road lead_any", a.lead_any, b.lead_any);
  d->eq("road lead_max", a.lead_max, b.lead_max);
  d->eq("road untimed_left", a.untimed_left, b.untimed_left);
  d->eq("road clamped", a.clamped, b.clamped);
  d->eq("road later_run", a.later_run, b.later_run);
  d->eq("road last_time", a.last_time, b.last_time);
  d->eq("road held", a.held.size(), b.held.size());
  d->eq("road spilled", a.spilled, b.spilled);
  d->eq("road failed", a.failed, b.failed);
}

void compare_feed(Diff *d, const FrameFeed &a, const FrameFeed &b) {
  d->eq("feed any_event", a.any_event, b.any_event);
  d->eq("feed min_time", a.min_time, b.min_time);
  d->eq("feed time msb", a.time.msb, b.time.msb);
  d->eq("feed time lsb", a.time.lsb, b.time.lsb);
  d->eq("feed time from_record", a.time.from_record, b.time.from_record);
  d->eq("feed failed", a.failed, b.failed);
  d->eq("feed snapshot_seen", a.snapshot_seen, b.snapshot_seen);
  d->eq("feed first_untimed", a.first_untimed, b.first_untimed);
}

void expect_same(const Feeding &with, const Feeding &without, const char *when) {
  Diff d;
  compare_feed(&d, with.feed, without.feed);
  compare_pipeline(&d, *with.pipeline, *without.pipeline);
  const bool a = with.pipeline->delays != nullptr, b = without.pipeline->delays != nullptr;
  d.eq("has delays", a, b);
  if (a && b) compare_road(&d, *with.pipeline->delays, *without.pipeline->delays);
  EXPECT_EQ(d.count(), 0u) << when << ", the first differences:" << d.lines();
}

uint64_t total_matched(const Feeding &r) {
  uint64_t n = 0;
  for (const QueueMatch &q : r.pipeline->delays->matcher.queues) n += q.counts.matched;
  return n;
}

// --- What each case must show happened, read off the reference run.

enum Want : uint32_t {
  kEmptyRemoves = 1 << 0,
  kAfterLoss = 1 << 1,
  kLossRestarts = 1 << 2,
  kTimeRestarts = 1 << 3,
  kStoredBefore = 1 << 4,
  kUntracked = 1 << 5,
  kLeftOut = 1 << 6,
  kLate = 1 << 7,
  kPending = 1 << 8,
  kWidened = 1 << 9,
  kLaterRun = 1 << 10,
  kMismatches = 1 << 11,
  kLostFrames = 1 << 12,
  kUntimed = 1 << 13,       ///< a stream's first frame with events before its first record
  kWindowAtJump = 1 << 14,  ///< a window in seconds placed at the jump after early events
  kSliceDelays = 1 << 15,   ///< delays kept in the slices
};

void expect_wanted(uint32_t want, const Feeding &ref, const Frames &frames) {
  const Pipeline &p = *ref.pipeline;
  DelayCounts sum;
  uint64_t pending = 0;
  if (p.delays != nullptr) {
    for (const QueueMatch &q : p.delays->matcher.queues) {
      sum.empty_removes += q.counts.empty_removes;
      sum.after_loss += q.counts.after_loss;
      sum.loss_restarts += q.counts.loss_restarts;
      sum.time_restarts += q.counts.time_restarts;
      sum.stored_before += q.counts.stored_before;
      sum.untracked += q.counts.untracked;
      sum.mismatches += q.counts.mismatches;
      pending += q.pending.count;
    }
  }
  uint64_t slice_delays = 0;
  for (const SliceDelayCells &cells : p.slicer.delays) {
    for (const SliceDelays &c : cells) slice_delays += c.count;
  }
  uint64_t left_out = 0;
  for (uint64_t n : p.left_out) left_out += n;
  const struct {
    uint32_t flag;
    bool shown;
    const char *what;
  } checks[] = {
      {kEmptyRemoves, sum.empty_removes != 0, "a remove on an empty queue"},
      {kAfterLoss, sum.after_loss != 0, "a remove not matched after a loss"},
      {kLossRestarts, sum.loss_restarts != 0, "a restart after a loss"},
      {kTimeRestarts, sum.time_restarts != 0, "a time stepping back in the matching"},
      {kStoredBefore, sum.stored_before != 0, "a packet stored before the capture"},
      {kUntracked, sum.untracked != 0, "a store behind the tracked positions"},
      {kMismatches, sum.mismatches != 0, "a remove of another length"},
      {kPending, pending != 0, "a pending remove"},
      {kLeftOut, left_out != 0, "an early event left out"},
      {kLate, p.slicer.late != 0, "a late event in the slices"},
      {kWidened, p.slicer.shift >= 10, "slices widened many times"},
      {kLaterRun, p.delays != nullptr && p.delays->later_run, "a later run"},
      {kLostFrames, frames.lost != 0, "a frame lost"},
      {kUntimed, ref.feed.first_untimed != 0, "events before the first record"},
      {kSliceDelays, slice_delays != 0, "delay kept in a slice"},
      {kWindowAtJump, p.relative.based && !p.relative.lead && p.selection.from > 2 * kEarlyWindow,
       "window placed at the jump"},
  };
  for (const auto &c : checks) {
    if ((want & c.flag) != 0) {
      EXPECT_TRUE(c.shown) << "the stream has no " << c.what;
    }
  }
}

struct Case {
  const char *name;
  Stream stream;
  PipelineSetup setup;
  uint32_t want = 0;
};

std::vector<Case> cases() {
  const Selection some = {0b10110101};
  RelativeBounds seconds;
  seconds.from = seconds.to = true;
  seconds.from_offset = 20'000'000;
  seconds.to_offset = 100'000'000;
  const Stream lost_and_back = {.seed = 41,
                                .stored_before = 6,
                                .overlong = 0.004,
                                .back_in_frame = 0.01,
                                .back_across = 0.05,
                                .lost = 0.08};
  return {
      {"CleanRun", {.seed = 1, .empty = 0, .mismatch = 0}, {}},
      {"OverlongAndEmptyRemoves",
       {.seed = 2, .overlong = 0.03, .empty = 0.3, .mismatch = 0.05},
       {},
       kEmptyRemoves | kAfterLoss | kMismatches},
      // The size counter stopped at 0 must be noted, or the next frame's
      // snapshot reads as a lost frame and its first events as untimed.
      {"OverlongRemovesOnABoardThatKeepsItsSize",
       {.seed = 37, .overlong = 0.03, .mismatch = 0, .record_at_start = 0, .board_true_size = true},
       {},
       kAfterLoss | kLossRestarts},
      {"StoredBeforeTheCapture", {.seed = 3, .stored_before = 40}, {}, kStoredBefore},
      {"LostFrames",
       {.seed = 4, .lost = 0.08, .record_at_start = 0.1},
       {},
       kLostFrames | kLossRestarts | kAfterLoss},
      {"TimeStepsBack",
       {.seed = 5, .back_in_frame = 0.02, .back_across = 0.1},
       {},
       kTimeRestarts | kLate},
      {"EarlyEventsThenTheJump", {.seed = 6, .lead = Lead::kEarly}, {}, kLeftOut | kUntimed},
      {"LeadingRunThatRunsPast", {.seed = 7, .lead = Lead::kRunsPast}, {}, kUntimed},
      {"LaterRun", {.seed = 8, .later_run_at = 70}, {}, kLaterRun},
      {"LaterRunAfterEarlyEvents",
       {.seed = 9, .lead = Lead::kEarly, .later_run_at = 90, .later_run_frames = 3},
       {},
       kLaterRun | kLeftOut},
      {"OneSlice", {.seed = 10, .stored_before = 5}, {.slices = 1}},
      {"EightSlices", {.seed = 11}, {.slices = 8}},
      {"ManySlicesWidening",
       {.seed = 12, .big_gap = 0.01, .big_gap_max = 200'000'000},
       {.slices = 4096},
       kWidened},
      {"SomeQueuesAndAWindow", {.seed = 13}, {.selection = some, .window_at_events = true}},
      // Past the window's end a queue's time runs on in the matching alone;
      // a step back into the window is a step back there, not a usual event.
      {"WindowEndsWhileTheTimeStepsBack",
       {.seed = 29, .back_in_frame = 0.02},
       {.window_end_at_step_back = true},
       kTimeRestarts},
      {"WindowInSecondsAfterEarlyEvents",
       {.seed = 14, .lead = Lead::kEarly},
       {.relative = seconds},
       kWindowAtJump},
      {"KeepEarly", {.seed = 15, .lead = Lead::kEarly}, {.keep_early = true}},
      {"FewTrackedPositions", {.seed = 16, .stored_before = 4}, {.tracked = 3}, kUntracked},
      {"NoDelays", {.seed = 17, .back_across = 0.05}, {.delays = false}, kLate},
      {"LongFramesOverflowTheHeldMatches", {.seed = 18, .long_every = 20}, {.slices = 8}},
      {"Mixed", lost_and_back, {}, kLostFrames | kLossRestarts | kTimeRestarts},
      // The slice table's delays, placed when the road hands its matches
      // over: after the slices may have widened, in the middle of a long
      // frame, around lost frames and steps back.
      {"SliceDelays", {.seed = 30}, {.slice_delays = true}, kSliceDelays},
      {"SliceDelaysWidening",
       {.seed = 31, .big_gap = 0.01, .big_gap_max = 200'000'000},
       {.slices = 4096, .slice_delays = true},
       kSliceDelays | kWidened},
      {"SliceDelaysLongFrames",
       {.seed = 32, .long_every = 20},
       {.slices = 8, .slice_delays = true},
       kSliceDelays},
      {"SliceDelaysMixed",
       lost_and_back,
       {.slice_delays = true},
       kSliceDelays | kLostFrames | kTimeRestarts},
      {"SliceDelaysSomeQueuesAndAWindow",
       {.seed = 33},
       {.slice_delays = true, .selection = some, .window_at_events = true},
       kSliceDelays},
      {"StretchClean", {.seed = 21, .empty = 0, .mismatch = 0}, {.stretch = true}},
      {"StretchPendingRemoves", {.seed = 22, .stored_before = 30}, {.stretch = true}, kPending},
      {"StretchFewTrackedPositions",
       {.seed = 23, .stored_before = 10},
       {.tracked = 3, .stretch = true},
       kPending | kUntracked},
      {"StretchLostFramesAndStepsBack",
       lost_and_back,
       {.stretch = true},
       kLostFrames | kLossRestarts | kTimeRestarts | kPending},
      {"StretchUnanchoredOneSlice",
       {.seed = 24, .overlong = 0.02, .empty = 0.2},
       {.slices = 1, .stretch = true, .anchored = false},
       kEmptyRemoves | kAfterLoss},
      {"StretchSomeQueuesAndAWindow",
       {.seed = 25, .stored_before = 8},
       {.selection = some, .stretch = true, .window_at_events = true},
       kPending},
      {"StretchManySlices",
       {.seed = 26, .big_gap = 0.01, .big_gap_max = 200'000'000},
       {.slices = 4096, .stretch = true},
       kWidened},
      {"StretchLongFrames", {.seed = 27, .long_every = 25}, {.slices = 8, .stretch = true}},
      {"StretchNoDelays", {.seed = 28}, {.delays = false, .stretch = true}},
      {"StretchSliceDelays",
       {.seed = 34, .stored_before = 10},
       {.slice_delays = true, .stretch = true},
       kSliceDelays | kPending},
      {"StretchSliceDelaysWidening",
       {.seed = 35, .big_gap = 0.01, .big_gap_max = 200'000'000},
       {.slices = 4096, .slice_delays = true, .stretch = true},
       kSliceDelays | kWidened},
      {"StretchSliceDelaysLongFrames",
       {.seed = 36, .long_every = 25},
       {.slices = 8, .slice_delays = true, .stretch = true},
       kSliceDelays},
  };
}

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class UsualRoadTest : public testing::TestWithParam<Case> {};

TEST_P(UsualRoadTest, LeavesThePipelineAsPipelineEventDoes) {
  const Case &c = GetParam();
  const Frames frames = Board(c.stream).make();
  PipelineSetup setup = c.setup;
  if (setup.window_at_events) {
    const auto &e = frames.events;
    size_t a = e.size() / 4, b = 3 * e.size() / 4;
    while ((setup.selection.queues >> e[a].queue & 1) == 0) ++a;
    while ((setup.selection.queues >> e[b].queue & 1) == 0) ++b;
    setup.selection.from = e[a].time + 1;
    setup.selection.to = e[b].time - 1;
    ASSERT_LT(setup.selection.from, setup.selection.to);
  }
  if (setup.window_end_at_step_back) {
    const auto &e = frames.events;
    uint64_t previous[kQueues] = {};
    bool found = false;
    for (size_t i = 0; i < e.size() && !found; ++i) {
      found =
          i > e.size() / 2 && e[i].type != event_frame::kRemove && e[i].time < previous[e[i].queue];
      if (found) setup.selection.to = e[i].time;
      previous[e[i].queue] = e[i].time;
    }
    ASSERT_TRUE(found) << "no step back in the stream";
  }
  Feeding with, without;
  set_up(&with, setup, true);
  set_up(&without, setup, false);
  const bool delays = with.pipeline->delays != nullptr;
  // Matches the road held within one long frame: beyond its table of
  // kUsualMatches, which it must empty on the way.
  uint64_t most_in_long = 0;
  for (size_t i = 0; i < frames.frames.size(); ++i) {
    const std::vector<uint8_t> &f = frames.frames[i];
    const auto n = static_cast<uint32_t>(f.size());
    const bool count = delays && frames.long_frame[i];
    uint64_t matched = 0, batched = 0;
    if (count) {
      delay_flush(&with.pipeline->delays->matcher);
      delay_flush(&without.pipeline->delays->matcher);
      matched = total_matched(with);
      batched = with.sink.calls;
    }
    ASSERT_EQ(feed_frame(&with.feed, f.data(), n, n), 0) << with.error;
    ASSERT_EQ(feed_frame(&without.feed, f.data(), n, n), 0) << without.error;
    if (count) {
      delay_flush(&with.pipeline->delays->matcher);
      delay_flush(&without.pipeline->delays->matcher);
      const uint64_t inline_matches = (total_matched(with) - matched) - (with.sink.calls - batched);
      most_in_long = std::max(most_in_long, inline_matches);
    }
  }
  if (delays) {
    // A stretch's worker hands the last batch on after its last frame.
    delay_flush(&with.pipeline->delays->matcher);
    delay_flush(&without.pipeline->delays->matcher);
  }
  expect_same(with, without, "after the last frame");
  ASSERT_EQ(pipeline_finish(with.pipeline.get(), &with.error), 0) << with.error;
  ASSERT_EQ(pipeline_finish(without.pipeline.get(), &without.error), 0) << without.error;
  expect_same(with, without, "after the finish");

  // The case shows what it is named for, and the road took its share.
  expect_wanted(c.want, without, frames);
  if (delays) {
    EXPECT_LT(with.sink.calls, without.sink.calls) << "no match went by the road";
  }
  if (c.stream.long_every != 0) {
    EXPECT_GT(most_in_long, kUsualMatches) << "no long frame overflowed the road's table";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, UsualRoadTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
