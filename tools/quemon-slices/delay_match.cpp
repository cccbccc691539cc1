#include "tools/quemon-slices/delay_match.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace {

constexpr uint64_t kRunFlag = uint64_t{1} << 63;
constexpr size_t kFirstRingCapacity = 64;

// --- The ring of stores.

}  // namespace

void delay_ring_grow(StoreRing *r) {
  const size_t old = r->capacity;
  const size_t capacity = old == 0 ? kFirstRingCapacity : old * 2;
  r->times.grow(capacity);
  r->lengths.grow(capacity);
  // The values from the head to the old end, and those that had wrapped
  // around to the front: the shorter part moves so that they stay in
  // order in the ring of twice the size.
  const size_t wrapped = r->head + r->used > old ? r->head + r->used - old : 0;
  if (wrapped <= old - r->head) {
    memcpy(&r->times[old], &r->times[0], wrapped * sizeof(uint64_t));
    memcpy(&r->lengths[old], &r->lengths[0], wrapped);
  } else {
    const size_t tail = old - r->head;
    memcpy(&r->times[capacity - tail], &r->times[r->head], tail * sizeof(uint64_t));
    memcpy(&r->lengths[capacity - tail], &r->lengths[r->head], tail);
    r->head = capacity - tail;
  }
  r->capacity = capacity;
}

namespace {

// Every ring of a started queue keeps a free slot for the usual event.

inline void ring_push(StoreRing *r, uint64_t time, uint8_t length) {
  if (r->used + 2 > r->capacity) delay_ring_grow(r);
  const size_t at = (r->head + r->used) & (r->capacity - 1);
  r->times[at] = time;
  r->lengths[at] = length;
  ++r->used;
}

inline uint64_t &ring_back(StoreRing *r) {
  return r->times[(r->head + r->used - 1) & (r->capacity - 1)];
}

inline void ring_pop(StoreRing *r) {
  r->head = (r->head + 1) & (r->capacity - 1);
  --r->used;
}

// One more store behind the tracked positions: a run at the back grows.
inline void ring_push_untracked(StoreRing *r, uint64_t count) {
  if (r->used != 0 && (ring_back(r) & kRunFlag) != 0) {
    ring_back(r) += count;
  } else {
    ring_push(r, kRunFlag | count, 0);
  }
}

void ring_clear(StoreRing *r) {
  r->head = 0;
  r->used = 0;
}

// --- One queue.

void start_queue(const DelayMatcher &m, QueueMatch *q, uint32_t packets, uint32_t size) {
  q->started = true;
  if (q->stores.capacity == 0) delay_ring_grow(&q->stores);
  // A stretch notes each queue's first event on the general path.
  q->slow = m.mode == DelayMode::kStretch;
  q->packets = packets;
  q->size = size;
  q->unknown = packets;
  q->unknown_kind =
      m.mode == DelayMode::kStretch ? UnknownKind::kPending : UnknownKind::kStoredBefore;
  q->entry_packets = packets;
  q->entry_size = size;
}

// The queue's matching begins again from these counters: its stores are
// forgotten, and every queued packet is one whose store we do not know.
void restart_queue(QueueMatch *q, uint32_t packets, uint32_t size) {
  q->counts.abandoned += q->stored;
  ring_clear(&q->stores);
  q->stored = 0;
  q->packets = packets;
  q->size = size;
  q->unknown = packets;
  q->unknown_kind = UnknownKind::kAfterLoss;
}

// A match found off the usual road joins the batch behind the others.
void emit(DelayMatcher *m, QueueMatch *q, unsigned queue, uint64_t store_time, uint8_t store_length,
          uint64_t remove_time, uint8_t remove_length) {
  ++q->counts.matched;
  if (store_length != remove_length) ++q->counts.mismatches;
  m->batch[m->batched++] = {
      static_cast<uint8_t>(queue), store_length, remove_length, store_time, remove_time,
      remove_time - store_time};
  if (m->batched == kDelayBatch) delay_flush(m);
}

inline void take_store(const DelayMatcher &m, QueueMatch *q, uint8_t length, uint64_t time) {
  if (q->packets == UINT32_MAX) {
    // The packet counter wraps to 0, as the decoder's does: as far as the
    // counters go, nothing is queued any more.
    ++q->counts.loss_restarts;
    restart_queue(q, 0, q->size + 2u * length);
    return;
  }
  const uint64_t position = q->packets;
  ++q->packets;
  q->size += 2u * length;
  ++q->stored;
  if (position < m.tracked && time <= kDelayMaxTime) {
    ring_push(&q->stores, time, length);
  } else {
    ring_push_untracked(&q->stores, 1);
  }
}

inline void take_remove(DelayMatcher *m, QueueMatch *q, unsigned queue, uint8_t length,
                        uint64_t time) {
  const uint32_t twice = 2u * length;
  const bool stopped = twice > q->size;
  q->size = stopped ? 0 : q->size - twice;
  if (q->packets == 0) {
    ++q->counts.empty_removes;
    return;
  }
  if (stopped) {
    // A remove of more than the queue holds: the counters no longer say
    // which packet left, so no delay is guessed. The matching restarts
    // from the decoder's counters after it, as after a loss.
    ++q->counts.loss_restarts;
    ++q->counts.after_loss;
    restart_queue(q, q->packets - 1, q->size);
    return;
  }
  --q->packets;
  if (q->unknown != 0) {
    --q->unknown;
    switch (q->unknown_kind) {
      case UnknownKind::kStoredBefore:
        ++q->counts.stored_before;
        break;
      case UnknownKind::kAfterLoss:
        ++q->counts.after_loss;
        break;
      case UnknownKind::kPending:
        // Only the first `tracked` can meet a store whose time is known.
        if (q->pending.count < m->tracked) {
          q->pending.times.push_back(time);
          q->pending.lengths.push_back(length);
        }
        ++q->pending.count;
        break;
    }
    return;
  }
  StoreRing *r = &q->stores;
  if (r->used == 0) {  // not reached: packets == unknown + stored
    ++q->counts.empty_removes;
    return;
  }
  --q->stored;
  uint64_t &front = r->times[r->head];
  if ((front & kRunFlag) != 0) {
    ++q->counts.untracked;
    if (--front == kRunFlag) ring_pop(r);
    return;
  }
  const uint64_t store_time = front;
  const uint8_t store_length = r->lengths[r->head];
  ring_pop(r);
  emit(m, q, queue, store_time, store_length, time, length);
}

// The counters a report line shows after `type` on counters (packets, size).
void apply(char type, uint8_t length, uint32_t *packets, uint32_t *size) {
  const uint32_t twice = 2u * length;
  if (type == 'S') {
    ++*packets;
    *size += twice;
  } else if (type == 'R') {
    if (*packets != 0) --*packets;
    *size = twice > *size ? 0 : *size - twice;
  }
}

// The counters before a line's event, from those after it: exact but for
// a remove that stopped a counter at 0, which is taken as one that did not.
void before_line(char type, uint8_t length, uint32_t packets, uint32_t size, uint32_t *p_before,
                 uint32_t *s_before) {
  const uint32_t twice = 2u * length;
  *p_before = packets;
  *s_before = size;
  if (type == 'S') {
    *p_before = packets - 1;
    *s_before = size - twice;
  } else if (type == 'R') {
    if (packets != UINT32_MAX) *p_before = packets + 1;
    *s_before = size + twice;
  }
}

void add_counts(DelayCounts *to, const DelayCounts &c) {
  to->matched += c.matched;
  to->stored_before += c.stored_before;
  to->after_loss += c.after_loss;
  to->empty_removes += c.empty_removes;
  to->untracked += c.untracked;
  to->mismatches += c.mismatches;
  to->loss_restarts += c.loss_restarts;
  to->time_restarts += c.time_restarts;
  to->abandoned += c.abandoned;
  to->still_queued += c.still_queued;
}

// The stretch's stores go behind the carry's; a run meeting a run joins it,
// as one matcher would have grown the one run.
void append_stores(QueueMatch *to, QueueMatch *from) {
  StoreRing *a = &to->stores;
  StoreRing *b = &from->stores;
  const size_t mask = b->capacity - 1;
  for (size_t i = 0; i < b->used; ++i) {
    const size_t at = (b->head + i) & mask;
    const uint64_t t = b->times[at];
    if ((t & kRunFlag) != 0) {
      ring_push_untracked(a, t & ~kRunFlag);
    } else {
      ring_push(a, t, b->lengths[at]);
    }
  }
  to->stored += from->stored;
}

// The stretch's pending removes taken from the front of the carry: first
// its unknown packets, then its stores in order.
void pair_pending(DelayMatcher *m, QueueMatch *c, const QueueMatch &s, unsigned queue) {
  const uint64_t n = s.pending.count;
  uint64_t j = std::min(c->unknown, n);
  c->unknown -= j;
  if (c->unknown_kind == UnknownKind::kAfterLoss) {
    c->counts.after_loss += j;
  } else {
    c->counts.stored_before += j;
  }
  StoreRing *r = &c->stores;
  while (j < n && r->used != 0) {
    uint64_t &front = r->times[r->head];
    if ((front & kRunFlag) != 0) {
      const uint64_t take = std::min(front & ~kRunFlag, n - j);
      c->counts.untracked += take;
      c->stored -= take;
      j += take;
      front -= take;
      if (front == kRunFlag) ring_pop(r);
      continue;
    }
    // A tracked store lies within the first `tracked` positions, so its
    // remove is one the stretch kept.
    const uint64_t store_time = front;
    const uint8_t store_length = r->lengths[r->head];
    ring_pop(r);
    --c->stored;
    if (j < s.pending.times.size()) {
      emit(m, c, queue, store_time, store_length, s.pending.times[j], s.pending.lengths[j]);
    } else {
      ++c->counts.untracked;  // not reached
    }
    ++j;
  }
  // Not reached either: the stretch's first snapshot held no more packets
  // than the carry had queued.
  c->counts.after_loss += n - j;
}

}  // namespace

void delay_queue_reset(QueueMatch *q) {
  StoreRing stores = std::move(q->stores);
  PendingRemoves pending = std::move(q->pending);
  *q = QueueMatch{};
  ring_clear(&stores);
  pending.times.clear();
  pending.lengths.clear();
  pending.count = 0;
  q->stores = std::move(stores);
  q->pending = std::move(pending);
}

void delay_init(DelayMatcher *m, DelayMode mode, DelaySink sink, void *sink_ctx, uint64_t tracked) {
  for (QueueMatch &q : m->queues) delay_queue_reset(&q);
  m->mode = mode;
  m->tracked = tracked < 1 ? 1 : tracked > UINT32_MAX ? UINT32_MAX : tracked;
  m->histograms = nullptr;
  m->batched = 0;
  m->sink = sink;
  m->sink_ctx = sink_ctx;
}

void delay_frame(DelayMatcher *m, const DelaySnapshot &snapshot) {
  for (int k = 0; k < kDelayQueues; ++k) {
    QueueMatch &q = m->queues[k];
    if (!q.started) {
      start_queue(*m, &q, snapshot.packets[k], snapshot.size[k]);
    } else if (q.packets != snapshot.packets[k] || q.size != snapshot.size[k]) {
      ++q.counts.loss_restarts;
      restart_queue(&q, snapshot.packets[k], snapshot.size[k]);
    }
  }
}

void delay_event_general(DelayMatcher *m, char type, unsigned queue, unsigned length,
                         uint64_t time) {
  queue &= kDelayQueues - 1;
  QueueMatch &q = m->queues[queue];
  const uint8_t len = static_cast<uint8_t>(length);
  if (!q.started) start_queue(*m, &q, 0, 0);
  if (!q.had_event) {
    // In a stretch the merge checks it against the time the earlier
    // stretches ended on.
    q.had_event = true;
    q.first_time = time;
  }
  q.slow = false;
  const bool clock = time <= kDelayMaxTime;
  if (!clock || time < q.last_time) {
    ++q.counts.time_restarts;
    restart_queue(&q, q.packets, q.size);
  }
  // A time beyond any clock leaves the queue without one: the next time is
  // not compared with those before (a stretch could not do so either).
  q.last_time = clock ? time : 0;
  if (type == 'S') {
    take_store(*m, &q, len, time);
  } else if (type == 'R') {
    take_remove(m, &q, queue, len, time);
  }
}

void delay_untimed_event(DelayMatcher *m, char type, unsigned queue, unsigned length) {
  queue &= kDelayQueues - 1;
  QueueMatch &q = m->queues[queue];
  const uint8_t len = static_cast<uint8_t>(length);
  if (!q.started) start_queue(*m, &q, 0, 0);
  q.slow = false;
  restart_queue(&q, q.packets, q.size);
  if (type == 'S') {
    take_store(*m, &q, len, q.last_time);
  } else if (type == 'R') {
    take_remove(m, &q, queue, len, q.last_time);
  }
  restart_queue(&q, q.packets, q.size);
}

void delay_line_event(DelayMatcher *m, char type, unsigned queue, unsigned length, uint64_t time,
                      uint32_t packets, uint32_t size) {
  queue &= kDelayQueues - 1;
  QueueMatch &q = m->queues[queue];
  const uint8_t len = static_cast<uint8_t>(length);
  uint32_t p = q.packets, s = q.size;
  apply(type, len, &p, &s);
  // A packet's remove takes its own length out of the size counter, so on
  // a queue that holds packets the counter cannot stop at 0 unless events
  // were lost: with the stop, the line's counters could agree by chance.
  const bool stopped = type == 'R' && q.packets != 0 && 2u * len > q.size;
  if (!q.started || p != packets || s != size || stopped) {
    uint32_t p_before, s_before;
    before_line(type, len, packets, size, &p_before, &s_before);
    if (!q.started) {
      start_queue(*m, &q, p_before, s_before);
    } else {
      ++q.counts.loss_restarts;
      restart_queue(&q, p_before, s_before);
    }
  }
  delay_event(m, type, queue, length, time);
}

void delay_flush(DelayMatcher *m) {
  const uint32_t n = m->batched;
  m->batched = 0;
  if (m->histograms != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      delay_histogram_add(&m->histograms[m->batch[i].queue], m->batch[i].delay);
    }
  }
  if (m->sink != nullptr && n != 0) m->sink(m->batch, n, m->sink_ctx);
}

void delay_finish(DelayMatcher *m) {
  delay_flush(m);
  for (QueueMatch &q : m->queues) q.counts.still_queued = q.packets;
}

void delay_restart_run(DelayMatcher *m) {
  delay_flush(m);
  for (QueueMatch &q : m->queues) {
    q.counts = DelayCounts{};
    ring_clear(&q.stores);
    q.stored = 0;
    q.unknown = q.packets;
    q.unknown_kind = UnknownKind::kStoredBefore;
  }
}

void delay_restart_queues(DelayMatcher *m) {
  delay_flush(m);
  for (QueueMatch &q : m->queues) {
    if (!q.started) continue;
    ++q.counts.time_restarts;
    restart_queue(&q, q.packets, q.size);
  }
}

namespace {

// The stretch's ring becomes the carry's, whose own stores are gone. The
// carry's memory goes back to the stretch's slot, to be filled again, when
// it is no larger: a slot keeps no more than its own stretches needed.
void take_ring(StoreRing *carry, StoreRing *stretch) {
  if (carry->capacity <= stretch->capacity) {
    std::swap(*carry, *stretch);
  } else {
    *carry = std::move(*stretch);
  }
}

}  // namespace

void delay_merge_stretch_queue(DelayMatcher *into, DelayMatcher *stretch, unsigned queue,
                               DelayMatcher *out) {
  QueueMatch &c = into->queues[queue];
  QueueMatch &s = stretch->queues[queue];
  if (!s.started) return;
  // What one matcher would have done at the stretch's first frame...
  if (!c.started) {
    start_queue(*into, &c, s.entry_packets, s.entry_size);
  } else if (c.packets != s.entry_packets || c.size != s.entry_size) {
    ++c.counts.loss_restarts;
    restart_queue(&c, s.entry_packets, s.entry_size);
  }
  // ... and at its first event, whose time the stretch could not check.
  // A restart of the stretch's own before it left nothing for this one
  // to forget.
  if (s.had_event && s.first_time < c.last_time) {
    ++c.counts.time_restarts;
    restart_queue(&c, c.packets, c.size);
  }
  pair_pending(out, &c, s, queue);
  if (s.unknown_kind == UnknownKind::kPending) {
    // No restart in the stretch: what the carry still holds stays in
    // front of the stretch's stores (taken over whole when the carry's
    // ring emptied, as it does unless a queue holds a stretch's worth).
    if (c.stores.used == 0) {
      take_ring(&c.stores, &s.stores);
      c.stored = s.stored;
    } else {
      append_stores(&c, &s);
    }
  } else {
    // The stretch restarted: the carry's stores were forgotten there.
    c.counts.abandoned += c.stored;
    c.unknown = s.unknown;
    c.unknown_kind = s.unknown_kind;
    take_ring(&c.stores, &s.stores);
    c.stored = s.stored;
  }
  c.packets = s.packets;
  c.size = s.size;
  if (s.had_event) c.last_time = s.last_time;
  c.slow = false;
  add_counts(&c.counts, s.counts);
  delay_queue_reset(&s);
  delay_flush(out);
}

void delay_merge_stretch(DelayMatcher *into, DelayMatcher *stretch) {
  delay_flush(stretch);
  delay_flush(into);
  for (unsigned k = 0; k < kDelayQueues; ++k) delay_merge_stretch_queue(into, stretch, k, into);
}

size_t delay_memory_bytes(const DelayMatcher &m) {
  size_t bytes = 0;
  for (const QueueMatch &q : m.queues) {
    bytes += q.stores.capacity * (sizeof(uint64_t) + sizeof(uint8_t));
    bytes += q.pending.times.capacity() * sizeof(uint64_t) + q.pending.lengths.capacity();
  }
  return bytes;
}

DelayCounts delay_total(const DelayMatcher &m) {
  DelayCounts total;
  for (const QueueMatch &q : m.queues) add_counts(&total, q.counts);
  return total;
}
