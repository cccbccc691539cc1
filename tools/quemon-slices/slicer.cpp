#include "tools/quemon-slices/slicer.hpp"

#include <algorithm>

namespace {

void merge_into(SliceCell *to, const SliceCell &a, const SliceCell &b) {
  SliceCell m;
  m.counts = a.counts + b.counts;
  for (int k = 0; k < 3; ++k) m.events[k] = a.events[k] + b.events[k];
  const bool a_events = a.event_count() != 0, b_events = b.event_count() != 0;
  m.first = a_events ? a.first : b.first;
  m.last = b_events ? b.last : a.last;
  if (a.touched() && b.touched()) {
    m.packets_min = std::min(a.packets_min, b.packets_min);
    m.packets_max = std::max(a.packets_max, b.packets_max);
    m.size_min = std::min(a.size_min, b.size_min);
    m.size_max = std::max(a.size_max, b.size_max);
  } else {
    const SliceCell &one = a.touched() ? a : b;
    m.packets_min = one.packets_min;
    m.packets_max = one.packets_max;
    m.size_min = one.size_min;
    m.size_max = one.size_max;
  }
  m.packets_sum = a.packets_sum + b.packets_sum;
  m.size_sum = a.size_sum + b.size_sum;
  *to = m;
}

uint64_t slice_of(const Slicer &s, uint64_t t) {
  return (t - s.t0) >> s.shift;
}

// The slices that may hold anything: from the first event's (or the lowest
// a delay went into) to the latest event's. A stretch's slicer fills a few
// slices of many, and only those are read and written.
void touched_range(const Slicer &s, uint64_t *low, uint64_t *high) {
  *low = std::min(slice_of(s, s.first_time), s.delay_low);
  *high = std::min<uint64_t>(slice_of(s, s.latest), s.capacity - 1);
}

// Doubles the slice width: slices 2i and 2i+1 become slice i.
void widen(Slicer *s) {
  uint64_t low, high;
  touched_range(*s, &low, &high);
  const uint64_t cap = s->capacity;
  for (QueueTrack &q : s->queues) {
    if (!q.started) continue;
    for (uint64_t i = low / 2; i <= high / 2; ++i) {
      const SliceCell a = q.cells[2 * i];
      const SliceCell b = 2 * i + 1 < cap ? q.cells[2 * i + 1] : SliceCell{};
      merge_into(&q.cells[i], a, b);
    }
    for (uint64_t i = std::max(low, high / 2 + 1); i <= high; ++i) q.cells[i] = SliceCell{};
  }
  if (s->keep_delays) {
    for (SliceDelayCells &cells : s->delays) {
      // Left to right: slice i is written only after 2i and 2i+1 were read.
      for (uint64_t i = low / 2; i <= high / 2; ++i) {
        SliceDelays both;
        slice_delays_take(&both, &cells[2 * i]);
        if (2 * i + 1 < cap) slice_delays_take(&both, &cells[2 * i + 1]);
        cells[i] = std::move(both);
      }
    }
  }
  if (s->delay_low != UINT64_MAX) s->delay_low /= 2;
  ++s->shift;
}

// Widens the cell's highest values, and its lowest ones when they are
// kept, to take these.
void take_value(const Slicer &s, SliceCell *c, uint32_t packets, uint32_t size) {
  if (!c->touched()) {
    c->packets_min = c->packets_max = packets;
    c->size_min = c->size_max = size;
    return;
  }
  if (s.keep_lows) {
    c->packets_min = std::min(c->packets_min, packets);
    c->size_min = std::min(c->size_min, size);
  }
  c->packets_max = std::max(c->packets_max, packets);
  c->size_max = std::max(c->size_max, size);
}

// The queue's values after its latest event, held at clock counts
// [from, to), to > from, count in every slice that range overlaps.
void hold(const Slicer &s, QueueTrack *q, uint64_t from, uint64_t to) {
  uint64_t k = slice_of(s, from);
  uint64_t at = from;
  while (at < to) {
    const uint64_t end_of_slice = s.t0 + ((k + 1) << s.shift);  // may pass 2^62, never 2^64
    const uint64_t until = std::min(to, end_of_slice);
    SliceCell &c = q->cells[k];
    const uint64_t n = until - at;
    take_value(s, &c, q->packets, q->size);
    c.counts += n;
    c.packets_sum += static_cast<unsigned __int128>(q->packets) * n;
    c.size_sum += static_cast<unsigned __int128>(q->size) * n;
    at = until;
    ++k;
  }
}

}  // namespace

void slicer_init(Slicer *s, uint32_t capacity, bool keep_delays, bool keep_lows) {
  *s = Slicer{};
  s->capacity = capacity < 1 ? 1 : capacity;
  for (QueueTrack &q : s->queues) q.cells.resize(s->capacity);
  s->keep_lows = keep_lows;
  s->keep_delays = keep_delays;
  if (keep_delays) {
    for (SliceDelayCells &cells : s->delays) cells.resize(s->capacity);
  }
}

void slicer_add_delay(Slicer *s, unsigned queue, uint64_t remove_time, uint64_t delay) {
  if (!s->keep_delays || !s->started) return;
  const uint64_t t = std::min(std::max(remove_time, s->t0), s->latest);
  const uint64_t k = slice_of(*s, t);
  if (k < s->delay_low) s->delay_low = k;
  slice_delays_add(&s->delays[queue & (kQueues - 1)][k], delay);
}

void slicer_add(Slicer *s, const ReportEvent &ev) {
  uint64_t t = ev.time;
  if (!s->started) {
    s->started = true;
    if (!s->anchored) {
      s->t0 = t;
    } else if (t < s->t0) {
      // Before the run's first slice: taken at its start, as a late event.
      t = s->t0;
      ++s->late;
    }
    s->latest = t;
    s->first_time = t;
    // Nothing to move yet: the width only has to take the first event.
    while (slice_of(*s, t) >= s->capacity) ++s->shift;
  } else if (t < s->latest) {
    t = s->latest;
    ++s->late;
  }
  s->latest = t;
  while (slice_of(*s, t) >= s->capacity) widen(s);
  QueueTrack &q = s->queues[ev.queue];
  const uint64_t k = slice_of(*s, t);
  SliceCell &c = q.cells[k];
  if (q.started && slice_of(*s, q.since) == k) {
    // The common case: the queue's previous event lies in the same slice,
    // so the values held since then are already in the cell's range.
    const uint64_t n = t - q.since;
    c.counts += n;
    c.packets_sum += static_cast<unsigned __int128>(q.packets) * n;
    c.size_sum += static_cast<unsigned __int128>(q.size) * n;
    if (s->keep_lows) {
      c.packets_min = std::min(c.packets_min, ev.packets);
      c.size_min = std::min(c.size_min, ev.size);
    }
    c.packets_max = std::max(c.packets_max, ev.packets);
    c.size_max = std::max(c.size_max, ev.size);
  } else {
    if (!q.started) {
      q.started = true;
      q.first = t;
    } else if (t > q.since) {
      hold(*s, &q, q.since, t);
    }
    // The event's own values, even when a later event at the same clock
    // count replaces them before the count ends.
    take_value(*s, &c, ev.packets, ev.size);
    if (c.event_count() == 0) c.first = t;
  }
  c.last = t;
  ++c.events[type_index(ev.type)];
  q.last = t;
  q.since = t;
  q.packets = ev.packets;
  q.size = ev.size;
}

void slicer_finish(Slicer *s) {
  if (s->finished) return;
  s->finished = true;
  if (!s->started) return;
  for (QueueTrack &q : s->queues) {
    if (q.started) hold(*s, &q, q.since, s->latest + 1);
  }
}

uint32_t slicer_slices(const Slicer &s) {
  return s.started ? static_cast<uint32_t>(slice_of(s, s.latest)) + 1 : 0;
}

void slicer_anchor(Slicer *s, uint64_t t0) {
  s->anchored = true;
  s->t0 = t0;
}

void slicer_merge(Slicer *into, Slicer *from) {
  if (!from->started) return;
  if (!into->started) {
    std::swap(*into, *from);
    into->anchored = false;
    return;
  }
  while (into->shift < from->shift) widen(into);
  while (from->shift < into->shift) widen(from);
  uint64_t low, high;
  touched_range(*from, &low, &high);
  for (int k = 0; k < kQueues; ++k) {
    QueueTrack &a = into->queues[k];
    QueueTrack &b = from->queues[k];
    if (!b.started) continue;
    for (uint64_t i = low; i <= high; ++i) merge_into(&a.cells[i], a.cells[i], b.cells[i]);
    if (into->keep_delays) {
      for (uint64_t i = low; i <= high; ++i)
        slice_delays_take(&into->delays[k][i], &from->delays[k][i]);
    }
    if (a.started) {
      // The values after into's last event hold until from's first.
      if (b.first > a.since) hold(*into, &a, a.since, b.first);
    } else {
      a.started = true;
      a.first = b.first;
    }
    a.last = b.last;
    a.since = b.since;
    a.packets = b.packets;
    a.size = b.size;
  }
  if (from->latest > into->latest) into->latest = from->latest;
  if (from->delay_low < into->delay_low) into->delay_low = from->delay_low;
  into->late += from->late;
}
