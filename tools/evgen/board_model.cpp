// The queue model behind evgen: which event the board reports next, and how
// its own counters and clock move.
#include "tools/evgen/board_model.hpp"

#include <algorithm>

namespace evgen {
namespace {

constexpr uint64_t kTimeMask = (uint64_t{1} << 62) - 1;
constexpr unsigned kWindowBits = 19;  // an event word carries time bits 18..0

// Every event is decided by one 64-bit draw, cut into fields:
//
//   63      52 51  46 45   38 37         25 24  19 18     11 10      3 2  0
//  +----------+------+-------+-------------+------+---------+---------+----+
//  | long len | odd  | jump  | gap 0..8191 | edge | length  | arrival |  q |
//  +----------+------+-------+-------------+------+---------+---------+----+
//
// q: queue; arrival: compared with the queue's arrival share; length: the
// length field, forced to 0 or 255 by two of the 64 edge values; gap: clock
// advance, plus three whole windows when jump is 0; odd: picks the rare
// removes on an empty queue and the over-long removes; long len: the length
// field of an over-long remove.
unsigned draw_queue(uint64_t r) {
  return r & 7;
}
unsigned draw_arrival(uint64_t r) {
  return (r >> 3) & 0xFF;
}
uint8_t draw_len(uint64_t r) {
  unsigned edge = (r >> 19) & 0x3F;
  if (edge == 0) return 0;
  if (edge == 1) return 255;
  return (r >> 11) & 0xFF;
}
uint64_t draw_gap(uint64_t r) {
  uint64_t gap = (r >> 25) & 0x1FFF;
  if (((r >> 38) & 0xFF) == 0) gap += uint64_t{3} << kWindowBits;
  return gap;
}
unsigned draw_odd(uint64_t r) {
  return (r >> 46) & 0x3F;
}
unsigned draw_long(uint64_t r) {
  return r >> 52;
}

// Chances (out of 64) of the two odd removes.
constexpr unsigned kEmptyRemoveOdds = 12;
constexpr unsigned kLongRemoveOdds = 6;

// Events the board has seen before the capture begins.
constexpr unsigned kWarmUpEvents = 400;

// Arrival shares out of 256: queues below 128 tend to run empty, queues
// above it fill up and drop.
constexpr std::array<unsigned, kQueues> kArrivalShares = {80, 100, 118, 126, 130, 138, 156, 176};

// Applies the event of draw `r` at time `t` to the board and returns the
// item the board reports.
BoardItem board_apply_event(BoardModel &board, uint64_t r, uint64_t t) {
  unsigned q = draw_queue(r);
  BoardQueue &queue = board.queues[q];
  bool arrival = draw_arrival(r) < queue.arrival_share;
  uint8_t len = draw_len(r);
  unsigned odd = draw_odd(r);

  if (!arrival && queue.count == queue.floor) {
    if (queue.floor == 0 && odd < kEmptyRemoveOdds && board.shape.empty_removes) {
      // A departure reported on an empty queue; the board's counters stay 0.
      ++board.tally.removes;
      ++board.tally.empty_removes;
      return {ItemKind::kRemove, uint8_t(q), len, t};
    }
    arrival = true;
  }

  if (arrival) {
    if (queue.count == queue.capacity) {
      ++board.tally.drops;
      return {ItemKind::kDrop, uint8_t(q), len, t};
    }
    const unsigned at = (queue.head + queue.count) % queue.capacity;
    queue.ring[at] = len;
    if (!queue.stamps.empty()) queue.stamps[at] = {t, board.frame, board.stamped};
    ++queue.count;
    queue.size += 2u * len;
    ++board.tally.stores;
    return {ItemKind::kStore, uint8_t(q), len, t};
  }

  // A departure of the head packet (or of the newest, on a queue that is
  // not first in, first out).
  uint32_t size_before = queue.size;
  const bool newest = int(q) == board.shape.lifo_queue;
  const unsigned at = newest ? (queue.head + queue.count - 1) % queue.capacity : queue.head;
  uint8_t head_len = queue.ring[at];
  if (!queue.stamps.empty() && board.waits != nullptr) {
    const StoreStamp &stored = queue.stamps[at];
    if (stored.frame != kStoredBefore) {
      board.waits->push_back({uint8_t(q), head_len, stored.timed && board.stamped, stored.time, t,
                              stored.frame, board.frame});
    }
  }
  if (!newest) queue.head = (queue.head + 1) % queue.capacity;
  --queue.count;
  queue.size -= 2u * head_len;
  ++board.tally.removes;
  if (size_before < 2u * 255 && odd < kLongRemoveOdds && board.shape.long_removes) {
    // Reported with a length field above half the size counter, while the
    // board takes away only the head packet.
    unsigned low = size_before / 2 + 1;
    len = uint8_t(low + draw_long(r) % (256 - low));
    ++board.tally.long_removes;
    return {ItemKind::kRemove, uint8_t(q), len, t};
  }
  return {ItemKind::kRemove, uint8_t(q), head_len, t};
}

// Puts a packet of length field `len` at the tail of a queue with room.
void queue_push(BoardQueue &queue, uint8_t len) {
  queue.ring[(queue.head + queue.count) % queue.capacity] = len;
  ++queue.count;
  queue.size += 2u * len;
}

}  // namespace

BoardModel board_make(uint64_t seed, const BoardShape &shape) {
  BoardModel board;
  board.shape = shape;
  board.rng.seed(seed);
  std::array<unsigned, kQueues> shares = kArrivalShares;
  for (int k = kQueues - 1; k > 0; --k) std::swap(shares[k], shares[board.rng() % (k + 1)]);
  for (int k = 0; k < kQueues; ++k) {
    BoardQueue &queue = board.queues[k];
    queue.floor = shape.backlog;
    queue.capacity = shape.backlog + 2 + unsigned(board.rng() % (shape.capacity - 1));
    queue.ring.assign(queue.capacity, 0);
    // An arrival share of 256 makes every event an arrival.
    queue.arrival_share = shape.all_drops ? 256 : shares[k];
  }
  // Random bits 61..32, and low bits one to four million units below the
  // next 2^32 boundary, so captures soon cross it.
  uint64_t r = board.rng();
  uint64_t high = (r & 0x3FFFFFFF) % ((uint64_t{1} << 30) - (uint64_t{1} << 12));
  uint64_t below = (uint64_t{1} << 20) + (r >> 30) % (uint64_t{3} << 20);
  board.now = (high << 32) + (uint64_t{1} << 32) - below;
  board.stamped_window = board.now >> kWindowBits;
  for (BoardQueue &queue : board.queues) {
    for (unsigned i = 0; i < queue.floor; ++i) queue_push(queue, draw_len(board.rng()));
  }
  // The capture joins a running board: its queues already hold packets.
  for (unsigned i = 0; i < kWarmUpEvents; ++i) board_apply_event(board, board.rng(), board.now);
  if (shape.all_drops) {
    for (BoardQueue &queue : board.queues) {
      while (queue.count < queue.capacity) queue_push(queue, draw_len(board.rng()));
    }
  }
  board.tally = BoardTally{};
  // The first periodic record comes after a good run of events.
  board.since_stamp = unsigned(board.rng() % ((shape.stamp_period + 1) / 2));
  return board;
}

void board_record_waits(BoardModel &board, std::vector<PacketWait> *waits) {
  board.waits = waits;
  for (BoardQueue &queue : board.queues) {
    queue.stamps.assign(queue.capacity, StoreStamp{0, kStoredBefore, false});
  }
}

std::array<QueueCounters, kQueues> board_counters(const BoardModel &board) {
  std::array<QueueCounters, kQueues> counters;
  for (int k = 0; k < kQueues; ++k) counters[k] = {board.queues[k].size, board.queues[k].count};
  return counters;
}

void board_next_frame(BoardModel &board, unsigned words, FrameContent &frame) {
  frame.snapshot = board_counters(board);
  frame.items.clear();
  unsigned used = 0;
  while (used < words) {
    if (!board.pending) {
      board.pending_draw = board.rng();
      board.pending = true;
    }
    uint64_t r = board.pending_draw;
    uint64_t t = (board.now + draw_gap(r)) & kTimeMask;
    bool new_window = board.shape.stamps && (t >> kWindowBits) != board.stamped_window;
    bool due = board.shape.stamps && (new_window || board.since_stamp >= board.shape.stamp_period);
    if (due && used + 2 <= words) {
      // The record goes before the event it stamps; the event follows in
      // the next word, or opens the next frame.
      frame.items.push_back({ItemKind::kStamp, 0, 0, t});
      board.stamped = true;
      board.stamped_window = t >> kWindowBits;
      board.since_stamp = 0;
      ++board.tally.stamps;
      used += 2;
      continue;
    }
    if (new_window) {
      // No room for the record: stay at the end of the stamped window.
      t = ((board.stamped_window + 1) << kWindowBits) - 1;
    }
    frame.items.push_back(board_apply_event(board, r, t));
    board.now = t;
    board.pending = false;
    ++board.since_stamp;
    ++used;
  }
  ++board.frame;
}

}  // namespace evgen
