// The usual event of a settled capture run, taken inline by the walk over
// a frame's words: selected, at or after the run's latest time and its
// queue's, in that queue's current slice. Its matching is inline too when
// the queue is in its usual state (a store that finds a tracked position,
// a remove of a store seen or of a packet pending for the merge, a drop),
// and the matcher's general step otherwise. Such an event does to the
// pipeline exactly what pipeline_event does; every other event goes there.
//
// pipeline_event spends most of its time deciding, for each event, what a
// settled run decided long ago (the leading run, the window in seconds,
// which consumers want a match) and handing matches on through a batch and
// a call each. This road asks once whether those decisions hold
// (usual_road_begin) and then only what an event can change. What every
// event moves in the pipeline as a whole (its counts, the run's span and
// latest time) it keeps in the road, and hands back at usual_road_end, to
// be called before the pipeline is used otherwise.
//
// A queue's counters and latest time need no following here either: the
// walk has the counters before each event, the slicer both after it, and
// the matcher, which follows every event of a capture by the decoder's
// rules, holds the same. The road checks a remove or a store against the
// walk's counters, and gives the matcher the slicer's back when it closes
// (or before a step of the matcher's own), for the queues it opened on
// equal ones.
#pragma once

#include <stdint.h>

#include "monitor/event_walk.hpp"
#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-slices/delay_road.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"
#include "tools/quemon-slices/slicer.hpp"

/// Matches a road holds per queue before they go to the summary's
/// histograms.
constexpr uint32_t kUsualMatches = 128;

/// What the road knows of a queue while it is open.
struct UsualQueue {
  /// Events from the run's latest time up to (not including) this one
  /// fall in the queue's current slice and the selection's window; 0 when
  /// no event of the queue is usual (the queue is not selected, has not
  /// begun in the slices, its matching takes its next event on the general
  /// path, or the matcher and the slicer disagree on its latest time or
  /// counters: see usual_road_queue).
  uint64_t slice_end = 0;
  SliceCell *cell = nullptr;
  QueueTrack *track = nullptr;
  QueueMatch *match = nullptr;
  uint32_t matches = 0;  ///< held in the road's match_delay[queue]
  /// The slicer's time the queue's values hold from when the road last
  /// gave its cell the clock counts held: the counts since then follow
  /// from the time it holds from now, at usual_road_end.
  uint64_t counted_to = 0;
};

struct UsualRoad {
  bool open = false;  ///< whether usual events may be taken here at all
  Pipeline *pipeline = nullptr;
  DelayRoad *delays = nullptr;
  Selection selection;
  uint64_t tracked = 0;  ///< the matcher's tracked positions
  /// The lowest time a usual event may have: the slicer's latest time, and
  /// at least 2^19. Once an event was taken, that event's time.
  uint64_t floor = 0;
  uint64_t taken = 0;  ///< events taken since usual_road_begin
  uint64_t t0 = 0;     ///< the slicer's t0 ...
  unsigned shift = 0;  ///< ... and width when the road opened
  UsualQueue queues[kQueues];
  // The matches taken, per queue, held for the histograms and the slices,
  // which take a queue's batch at a time (usual_road_flush): a
  // histogram's totals then stay in registers.
  uint64_t match_delay[kQueues][kUsualMatches];
  uint64_t match_time[kQueues][kUsualMatches];  ///< the remove's time, for a slice's delays
};

/// Whether the pipeline is past every leading run, with the window placed,
/// and no consumer wants each event or each match in order (the event
/// table, the delay CSV).
inline bool usual_road_may_open(const Pipeline &p) {
  const Slicer &s = p.slicer;
  const DelayRoad *d = p.delays;
  return p.csv == nullptr && !p.stop && !s.finished && pipeline_settled(p) &&
         (d == nullptr || (p.delay_frames && !d->leading && d->csv == nullptr && !d->failed &&
                           d->untimed_left == 0));
}

/// What the road knows of queue k from the pipeline.
inline void usual_road_queue(UsualRoad *u, int k) {
  Slicer &s = u->pipeline->slicer;
  UsualQueue &qu = u->queues[k];
  QueueTrack &track = s.queues[k];
  qu.track = &track;
  qu.match = u->delays != nullptr ? &u->delays->matcher.queues[k] : nullptr;
  qu.slice_end = 0;
  // The matcher's latest time and counters are the slicer's unless an
  // event went to the matcher alone (one the slices did not take: past
  // the window's end, say) or the matcher restarted: the queue's events
  // then go to the general road until they agree again. Agreeing, they
  // need no following on the road (usual_road_end gives them back), and
  // as the floor only rises while the road is open, the queue's own time
  // needs no check per event.
  const QueueMatch *match = qu.match;
  if (!track.started ||
      (match != nullptr && (match->slow || match->last_time != track.last ||
                            match->packets != track.packets || match->size != track.size))) {
    return;
  }
  const uint64_t slice = (track.since - s.t0) >> s.shift;
  qu.cell = &track.cells[slice];
  // After any event of the slicer's, the queue's and its cell's latest
  // event times are the time its values hold from (track.since). The road
  // moves only that time on the way, and sets the other two from it when
  // it closes.
  if (track.last != track.since || qu.cell->last != track.since) return;
  qu.counted_to = track.since;
  // The selection's queues and the end of its window, and the last time a
  // matcher takes, bound it too.
  if ((u->selection.queues >> k & 1) == 0) return;
  uint64_t end = s.t0 + ((slice + 1) << s.shift);  // may pass 2^62, never 2^64
  if (u->selection.to < end) end = u->selection.to + 1;
  if (end > kDelayMaxTime + 1) end = kDelayMaxTime + 1;
  qu.slice_end = end;
}

/// The lowest time a usual event may have after one at `latest`.
inline uint64_t usual_floor(const UsualRoad &u, uint64_t latest) {
  uint64_t floor = latest > kEarlyWindow ? latest : kEarlyWindow;
  return floor > u.selection.from ? floor : u.selection.from;
}

/// Opens the road on the pipeline, when it may be (usual_road_may_open).
inline void usual_road_begin(UsualRoad *u, Pipeline *p) {
  u->pipeline = p;
  DelayRoad *d = p->delays;
  u->delays = d;
  u->taken = 0;
  for (UsualQueue &qu : u->queues) qu.matches = 0;
  u->open = usual_road_may_open(*p);
  if (!u->open) return;
  const Slicer &s = p->slicer;
  u->selection = p->selection;
  u->tracked = d != nullptr ? d->matcher.tracked : 0;
  u->floor = usual_floor(*u, s.latest);
  u->t0 = s.t0;
  u->shift = s.shift;
  for (int k = 0; k < kQueues; ++k) usual_road_queue(u, k);
}

/// Opens the road again after an event of `queue` went to pipeline_event
/// (the road closed around it). Unless that event moved the slices as a
/// whole, only its queue can have changed.
inline void usual_road_reopen(UsualRoad *u, unsigned queue) {
  const Pipeline &p = *u->pipeline;
  if (!u->open || p.slicer.t0 != u->t0 || p.slicer.shift != u->shift) {
    usual_road_begin(u, u->pipeline);
    return;
  }
  u->open = usual_road_may_open(p);
  if (!u->open) return;
  u->floor = usual_floor(*u, p.slicer.latest);
  usual_road_queue(u, static_cast<int>(queue & (kQueues - 1)));
}

/// The matches held so far into the histograms that want them: the
/// summary's, the matcher's own when it has them, and the slices'.
inline void usual_road_flush(UsualRoad *u) {
  DelayRoad *d = u->delays;
  if (d == nullptr) return;  // no matching, no matches
  const bool slice_delays = d->slicer != nullptr && d->slicer->keep_delays;
  // A slice's delay is placed by the slicer's latest time: the one the
  // road has taken so far.
  if (slice_delays && d->slicer == &u->pipeline->slicer && u->taken != 0) {
    d->slicer->latest = u->floor;
  }
  for (unsigned k = 0; k < kQueues; ++k) {
    const uint32_t n = u->queues[k].matches;
    if (n == 0) continue;
    const uint64_t *delays = u->match_delay[k];
    if (slice_delays) {
      for (uint32_t i = 0; i < n; ++i) {
        slicer_add_delay(d->slicer, k, u->match_time[k][i], delays[i]);
      }
    }
    delay_histogram_add_many(&d->summary[k], delays, n);
    if (d->matcher.histograms != nullptr) {
      delay_histogram_add_many(&d->matcher.histograms[k], delays, n);
    }
    u->queues[k].matches = 0;
  }
}

/// Hands what the taken events moved back to the pipeline.
inline void usual_road_end(UsualRoad *u) {
  usual_road_flush(u);
  if (u->taken == 0) return;
  // The latest event times of the queues that took events, and their
  // matchers' counters, as the slicer holds them after their latest
  // (equal where none was taken).
  for (UsualQueue &qu : u->queues) {
    if (qu.slice_end == 0) continue;
    QueueTrack &track = *qu.track;
    track.last = track.since;
    qu.cell->last = track.since;
    qu.cell->counts += track.since - qu.counted_to;
    qu.counted_to = track.since;
    if (qu.match == nullptr) continue;
    qu.match->last_time = track.since;
    qu.match->packets = track.packets;
    qu.match->size = track.size;
  }
  Pipeline *p = u->pipeline;
  p->events += u->taken;
  p->selected += u->taken;
  Pipeline::Span &span = p->span;
  span.events += u->taken;
  // The events taken came in order of time, none before the latest, and
  // an earlier event of the span began the slices: the span's low end
  // stays.
  if (u->floor > span.high) span.high = u->floor;
  p->slicer.latest = u->floor;
  if (u->delays != nullptr) u->delays->last_time = u->floor;
  u->taken = 0;
}

// The matcher's part of an event whose queue is not in its usual state (a
// remove of more than the size counter holds, on an empty queue, of a
// packet whose store is not known, a store behind the tracked positions):
// what pipeline_event does for it, on the counters before the event. Its
// time is the queue's latest (the road takes none before it) and becomes
// the matcher's at once.
inline void usual_general(UsualRoad *u, uint32_t code, unsigned queue, unsigned length,
                          uint64_t time, event_walk::QueueCounters before) {
  DelayRoad *d = u->delays;
  QueueMatch &q = d->matcher.queues[queue];
  q.last_time = time;
  q.packets = before.packets;
  q.size = before.size;
  const char type = type_of_code(code);
  delay_road_note_stop(d, type, queue, length);
  delay_event_general(&d->matcher, type, queue, length, time);
}

// The slice's part of a usual event: the queue's values held since its
// previous event in its slice, and the event's own; kLows: the slicer
// keeps the lowest values (keep_lows).
template <bool kLows>
__attribute__((always_inline)) inline void usual_slice(UsualRoad *u, UsualQueue &qu, uint32_t code,
                                                       uint64_t time, uint32_t packets,
                                                       uint32_t size) {
  ++u->taken;
  u->floor = time;
  SliceCell &c = *qu.cell;
  QueueTrack &track = *qu.track;
  const uint64_t held = time - track.since;
  c.packets_sum += static_cast<unsigned __int128>(track.packets) * held;
  c.size_sum += static_cast<unsigned __int128>(track.size) * held;
  if (kLows && packets < c.packets_min) c.packets_min = packets;
  if (packets > c.packets_max) c.packets_max = packets;
  if (kLows && size < c.size_min) c.size_min = size;
  if (size > c.size_max) c.size_max = size;
  ++c.events[code - 1];
  // The latest event times and the counts held follow at usual_road_end.
  track.since = time;
  track.packets = packets;
  track.size = size;
}

/// Takes the event (type code 1 store, 2 remove, 3 drop) as pipeline_event
/// would, when it is a usual one, and says whether it did; nothing changed
/// otherwise. The road must be open, kLows the slicer's keep_lows, and
/// `before` the queue's counters before the event.
template <bool kLows>
__attribute__((always_inline)) inline bool usual_event(UsualRoad *u, uint32_t code, unsigned queue,
                                                       unsigned length, uint64_t time,
                                                       uint32_t packets, uint32_t size,
                                                       event_walk::QueueCounters before) {
  constexpr uint32_t kStore = 1, kRemove = 2;
  // Everything is checked before anything changes.
  UsualQueue &qu = u->queues[queue];
  // The floor and the queue's slice end hold the selection as well.
  if (time < u->floor || time >= qu.slice_end) return false;
  QueueMatch *q = qu.match;
  if (q == nullptr) {
    usual_slice<kLows>(u, qu, code, time, packets, size);
    return true;
  }
  const uint32_t len = length;
  const uint32_t twice = 2u * len;
  StoreRing &r = q->stores;
  if (code == kRemove) {
    // The usual remove takes no more than the size counter holds, and its
    // packet is a store seen or one pending for the merge. Any other goes
    // to the matcher's general road, as pipeline_event would send it.
    if (twice > before.size || before.packets == 0 ||
        (q->unknown == 0 ? (r.times[r.head] >> 63) != 0 : q->unknown_kind != UnknownKind::kPending))
        [[unlikely]] {
      usual_slice<kLows>(u, qu, code, time, packets, size);
      usual_general(u, code, queue, length, time, before);
      return true;
    }
    if (q->unknown == 0) {
      const uint64_t store_time = r.times[r.head];
      usual_slice<kLows>(u, qu, code, time, packets, size);
      const uint32_t store_length = r.lengths[r.head];
      r.head = (r.head + 1) & (r.capacity - 1);
      --r.used;
      --q->stored;
      ++q->counts.matched;
      q->counts.mismatches += store_length != len;
      const uint32_t n = qu.matches;
      u->match_delay[queue][n] = time - store_time;
      u->match_time[queue][n] = time;
      qu.matches = n + 1;
      if (n + 1 == kUsualMatches) [[unlikely]]
        usual_road_flush(u);
    } else {
      usual_slice<kLows>(u, qu, code, time, packets, size);
      --q->unknown;
      PendingRemoves &pending = q->pending;
      if (pending.count < u->tracked) {
        pending.times.push_back(time);
        pending.lengths.push_back(static_cast<uint8_t>(len));
      }
      ++pending.count;
    }
  } else {
    // A store or a drop, without a branch between them: both write the
    // ring's free slot, and only a store keeps it.
    usual_slice<kLows>(u, qu, code, time, packets, size);
    if (before.packets >= u->tracked && code == kStore) [[unlikely]] {
      usual_general(u, code, queue, length, time, before);
      return true;
    }
    const uint32_t kept = code == kStore;
    const size_t at = (r.head + r.used) & (r.capacity - 1);
    r.times[at] = time;
    r.used += kept;
    q->stored += kept;
    // Last: a byte's store makes the compiler read again what follows it.
    r.lengths[at] = static_cast<uint8_t>(len);
    if (r.used == r.capacity) [[unlikely]]
      delay_ring_grow(&r);
  }
  return true;
}
