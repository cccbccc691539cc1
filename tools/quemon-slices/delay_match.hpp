// How long each packet waited: the board's output queues are first in,
// first out, so the k-th remove of a queue takes the k-th packet stored in
// it (after those already queued when we began to look), and the time
// between the two events is that packet's queueing delay, exactly.
//
// Per queue the matcher keeps the stores not yet removed, oldest first:
//
//   front                                                    back
//   +------------------------+---------------------------------+
//   | `unknown` packets      | stores seen: (time, length) ... |
//   +------------------------+---------------------------------+
//     queued before we could      pushed by stores, taken by removes
//     see their store
//
// A remove takes the front. The unknown packets are those queued when the
// queue was first seen (the capture's first frame: "stored before the
// capture") or when its matching restarted ("not matched after a loss").
//
// The matcher follows each queue's packet count and size counter by the
// decoder's own rules. A capture's every frame carries a snapshot of them;
// a report line carries them after its event. Where those disagree with
// what was followed, events were lost (a frame the capture dropped, a
// frame cut short), and the queue restarts as at the beginning: its stores
// are forgotten and the snapshot's packets become unknown. A lost frame
// that changed none of a queue's counters costs that queue nothing; one
// whose stores and removes on a queue cancel out exactly in both counters
// cannot be seen, here or anywhere.
//
// A remove of more than the size counter holds (the decoder stops the
// counter at 0) restarts the queue too: the counters no longer tell which
// packet left, so its delay is not guessed and it counts as "not matched
// after a loss".
//
// An event whose time is before the queue's previous event (a file of
// several runs, or a hostile one) restarts the queue the same way, so a
// delay is never negative and never spans two clocks. A time above 2^62-1
// (no decoder makes one) restarts it too, is never matched, and leaves the
// queue without a clock: the next time is compared with none.
//
// Memory: a tracked store takes 9 bytes (its time and length in two
// rings), so a queue of a million packets takes 9 MiB. Only the first
// `tracked` positions of a queue (default 2^21) keep their store's time: a
// store arriving behind more packets than that is kept as a count, in a
// run of such stores, and its remove is counted as "untracked". No real
// queue comes near it; it bounds what a hostile capture can make us hold.
//
// Stretches: a capture can be cut into stretches of whole frames, each
// matched by its own matcher in kStretch mode and merged in order into the
// matcher of everything before it (delay_merge_stretch). Inside a stretch,
// the packets queued at its first frame are "pending": their removes are
// kept (at most `tracked` of them per queue, each 9 bytes) for the merge,
// which pairs them first in, first out with the stores that the earlier
// stretches left queued. The merged result (every match, every count) is
// the one a single matcher gives over the whole capture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/growing_array.hpp"

constexpr int kDelayQueues = 8;
/// Queue positions whose store time is kept (see above).
constexpr uint64_t kDefaultTrackedPositions = uint64_t{1} << 21;
/// The highest event time a decoder makes.
constexpr uint64_t kDelayMaxTime = (uint64_t{1} << 62) - 1;

/// One packet's wait: its store and its remove. `length` is the store's
/// length field; `remove_length` the remove's, which differs only when the
/// queue did not behave first in, first out.
struct DelayMatch {
  uint8_t queue;
  uint8_t length;
  uint8_t remove_length;
  uint64_t store_time;
  uint64_t remove_time;
  uint64_t delay;  ///< remove_time - store_time, clock counts
};

/// Takes matched packets, n >= 1 at a time, in the order of the removes
/// (per queue; see delay_merge_stretch for stretches): the matcher hands
/// them over in batches of up to kDelayBatch, and the rest at delay_flush
/// (and delay_finish). The records live only during the call.
using DelaySink = void (*)(const DelayMatch *matches, uint32_t n, void *ctx);

/// Matches held before the sink and the histograms take them.
constexpr uint32_t kDelayBatch = 256;

/// What became of a queue's events. Every remove is exactly one of
/// matched, stored_before, after_loss, empty_removes and untracked.
struct DelayCounts {
  uint64_t matched = 0;        ///< removes paired with their store
  uint64_t stored_before = 0;  ///< "stored before the capture"
  uint64_t after_loss = 0;     ///< "not matched after a loss": queued at a restart
  uint64_t empty_removes = 0;  ///< removes on an empty queue: they match nothing
  uint64_t untracked = 0;      ///< removes of stores behind the tracked positions
  uint64_t mismatches = 0;     ///< matched, but the lengths differ: not first in, first out
  uint64_t loss_restarts = 0;  ///< counters differed from what was followed
  uint64_t time_restarts = 0;  ///< time stepped back (or beyond 2^62-1)
  uint64_t abandoned = 0;      ///< stores seen and forgotten at a restart
  uint64_t still_queued = 0;   ///< packets queued at the end (set by delay_finish)
};

/// The eight queues' counters as a frame's snapshot gives them.
struct DelaySnapshot {
  uint32_t size[kDelayQueues];
  uint32_t packets[kDelayQueues];
};

/// A fixed-capacity-free ring of stores, oldest first: times and lengths
/// side by side. A time with bit 63 set is a run of untracked stores whose
/// number is the low bits.
struct StoreRing {
  GrowingArray<uint64_t> times;
  GrowingArray<uint8_t> lengths;
  size_t capacity = 0;  ///< 0 or a power of two
  size_t head = 0;
  size_t used = 0;
};

enum class UnknownKind : uint8_t { kStoredBefore, kAfterLoss, kPending };

/// A stretch queue's removes of pending packets, oldest first.
struct PendingRemoves {
  std::vector<uint64_t> times;  ///< at most `tracked` of them are kept
  std::vector<uint8_t> lengths;
  uint64_t count = 0;  ///< all of them, kept or not
};

// Cache lines of its own, for the queues merged side by side.
struct alignas(64) QueueMatch {
  bool started = false;
  bool slow = true;                ///< the next event takes the general path
  uint32_t packets = 0, size = 0;  ///< followed, by the decoder's rules
  uint64_t last_time = 0;          ///< latest event's time; 0 for none (or one beyond 2^62-1)
  uint64_t unknown = 0;            ///< packets at the front without a known store
  UnknownKind unknown_kind = UnknownKind::kStoredBefore;
  StoreRing stores;
  uint64_t stored = 0;  ///< packets held in `stores`, runs included
  DelayCounts counts;
  // Kept in kStretch mode for the merge.
  uint32_t entry_packets = 0, entry_size = 0;  ///< the stretch's first snapshot
  bool had_event = false;
  uint64_t first_time = 0;  ///< the stretch's first event time
  PendingRemoves pending;
};

enum class DelayMode : uint8_t {
  kWhole,    ///< a whole capture or line file: the first counters are "stored before"
  kStretch,  ///< a stretch of a capture: the first counters are pending, for the merge
};

struct DelayMatcher {
  DelayMode mode = DelayMode::kWhole;
  uint64_t tracked = kDefaultTrackedPositions;
  DelaySink sink = nullptr;  ///< may stay null: counting only
  void *sink_ctx = nullptr;
  /// When set, every delay also goes into histograms[queue] (eight of
  /// them), without a call: the summary's own road.
  DelayHistogram *histograms = nullptr;
  QueueMatch queues[kDelayQueues];
  /// Matches not yet handed over: the consumers run in a loop of their
  /// own, over a batch at a time, rather than once inside every remove.
  uint32_t batched = 0;
  DelayMatch batch[kDelayBatch];
};

/// An empty matcher. 1 <= `tracked` <= 2^32 - 1 (see above; taken into
/// that range).
void delay_init(DelayMatcher *m, DelayMode mode, DelaySink sink, void *sink_ctx,
                uint64_t tracked = kDefaultTrackedPositions);

/// A queue as a fresh one, its ring and its pending removes emptied but
/// their memory kept: a stretch's slot fills them again, and growing them
/// anew from nothing, page faults included, cost each stretch of a long
/// queue about a tenth of its time on two cores. They hold no more than
/// one stretch's events.
void delay_queue_reset(QueueMatch *q);

// --- Capture feed: per frame the snapshot, then the frame's events.

/// A frame's snapshot, before its events. The first starts every queue;
/// each later one is compared with the followed counters.
void delay_frame(DelayMatcher *m, const DelaySnapshot &snapshot);

/// One event of the frame, in word order: type 'S', 'R' or 'D' (any other
/// letter is taken as a drop), queue 0..7 (taken modulo 8), the length
/// field 0..255 (taken modulo 256) and the full event time. Inline below:
/// the usual store, remove and drop are handled there, every other case by
/// delay_event_general.
inline void delay_event(DelayMatcher *m, char type, unsigned queue, unsigned length, uint64_t time);

/// An event whose time cannot be trusted (after a lost frame, before the
/// frame's first timestamp record): its counters are followed, but it is
/// matched with nothing -- a remove counts as "not matched after a loss",
/// a store is forgotten -- and the queue's other packets become unknown.
void delay_untimed_event(DelayMatcher *m, char type, unsigned queue, unsigned length);

/// Every case of delay_event, the unusual ones included.
void delay_event_general(DelayMatcher *m, char type, unsigned queue, unsigned length,
                         uint64_t time);

// --- Line feed: the counters after each event play the snapshot's part.

/// One report line's event with its counters after it. A queue starts at
/// its first line. Where the followed counters and the event do not give
/// the line's counters, lines were lost and the queue restarts; so does a
/// remove that would stop a non-empty queue's size counter at 0, since
/// with the stop the counters could agree by chance. Not to be mixed with
/// delay_frame on one matcher. What lines cannot show: a lost store whose
/// packet a later remove takes from what looks like an empty queue (that
/// remove is counted on an empty queue, never matched), and on a queue's
/// first line a remove that leaves 0 packets, which is taken as the remove
/// of a packet stored before rather than one on an empty queue.
void delay_line_event(DelayMatcher *m, char type, unsigned queue, unsigned length, uint64_t time,
                      uint32_t packets, uint32_t size);

// --- The end, and what the caller may decide along the way.

/// Hands the matches batched so far to the histograms and the sink.
void delay_flush(DelayMatcher *m);

/// After the last event: hands over the last matches and counts the
/// packets still queued.
void delay_finish(DelayMatcher *m);

/// Makes room after the usual store filled a queue's ring (kept with a
/// free slot, so that the usual store never has to).
void delay_ring_grow(StoreRing *r);

/// Starts the counting again from here, as if the run began now: every
/// count is zeroed and every queued packet becomes "stored before the
/// capture". For the leading events that the pipeline finds were early
/// (before the first timestamp record): their times were only 19 bits.
void delay_restart_run(DelayMatcher *m);

/// Restarts every started queue from the counters followed so far, as
/// after a time stepping back: its stores are forgotten and its queued
/// packets are "not matched after a loss". Counts stay.
void delay_restart_queues(DelayMatcher *m);

/// Merges a stretch (kStretch mode, fed with the frames that follow those
/// of `into`) into `into` (kWhole mode), which then stands for both. Calls
/// into's sink for each pending remove that pairs with a store `into` had
/// queued; the stretch's own matches went to its own sink while it ran.
/// `stretch` is left empty.
void delay_merge_stretch(DelayMatcher *into, DelayMatcher *stretch);

/// delay_merge_stretch for one queue, so that the eight can be merged side
/// by side: both matchers flushed before, and the matches of this queue
/// handed over through `out`'s batch (flushed before it returns), a matcher
/// with into's sink and histograms whose batch is this call's alone; `out`
/// may be `into` itself when the queues are merged one after the other.
void delay_merge_stretch_queue(DelayMatcher *into, DelayMatcher *stretch, unsigned queue,
                               DelayMatcher *out);

/// Bytes the matcher holds for stores and pending removes.
size_t delay_memory_bytes(const DelayMatcher &m);

/// Sum of every queue's counts.
DelayCounts delay_total(const DelayMatcher &m);

// --- The usual events, inline.

// The usual event: the queue's time runs on, a store finds a tracked
// position and a free slot, a remove finds a store seen at the front.
// (A road without a branch on the type, writing the back slot and reading
// the front whatever the event, measured slower here: 13 ns an event
// against 9.)
__attribute__((always_inline)) inline void delay_event(DelayMatcher *m, char type, unsigned queue,
                                                       unsigned length, uint64_t time) {
  const unsigned qi = queue & (kDelayQueues - 1);
  QueueMatch &q = m->queues[qi];
  StoreRing &r = q.stores;
  const uint64_t last = q.last_time;
  // One test for a time before the last or beyond 2^62-1 (unsigned: a
  // step back wraps the difference far above the room left).
  if (q.slow || time - last > kDelayMaxTime - last) [[unlikely]] {
    delay_event_general(m, type, queue, length, time);
    return;
  }
  const uint8_t len = static_cast<uint8_t>(length);
  if (type == 'S') {
    if (q.packets >= m->tracked) [[unlikely]] {
      delay_event_general(m, type, queue, length, time);
      return;
    }
    const size_t at = (r.head + r.used) & (r.capacity - 1);  // the free slot
    r.times[at] = time;
    r.lengths[at] = len;
    ++r.used;
    ++q.stored;
    ++q.packets;
    q.size += 2u * len;
    if (r.used == r.capacity) [[unlikely]]
      delay_ring_grow(&r);
  } else if (type == 'R') {
    // The front is a store seen, not an unknown packet nor a run, and the
    // remove takes no more than the size counter holds.
    if (q.unknown != 0 || q.packets == 0 || (r.times[r.head] >> 63) != 0 || 2u * len > q.size)
        [[unlikely]] {
      delay_event_general(m, type, queue, length, time);
      return;
    }
    DelayMatch &slot = m->batch[m->batched];
    slot.queue = static_cast<uint8_t>(qi);
    slot.length = r.lengths[r.head];
    slot.remove_length = len;
    slot.store_time = r.times[r.head];
    slot.remove_time = time;
    slot.delay = time - slot.store_time;
    r.head = (r.head + 1) & (r.capacity - 1);
    --r.used;
    --q.stored;
    --q.packets;
    const uint32_t twice = 2u * len;
    q.size = twice > q.size ? 0 : q.size - twice;
    ++q.counts.matched;
    q.counts.mismatches += slot.length != len;
    if (++m->batched == kDelayBatch) [[unlikely]]
      delay_flush(m);
  }
  q.last_time = time;
}
