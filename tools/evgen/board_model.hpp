// evgen: a model of the board's eight packet queues and of the event frames
// they make the board send.
//
// The model keeps the board's own view of every queue (the packets it holds,
// the size counter, a capacity) and a 62-bit clock. Each event frame begins
// with a snapshot of the eight queues' true counters and carries a run of
// event words (store, remove, drop) and two-word timestamp records.
//
// What the model does, so that a decoder's faults show:
//  - Arrivals on a full queue are drops; departures take the head packet.
//  - Now and then a departure is reported on an empty queue (the board's
//    counters stay 0), and now and then a remove reports a length field
//    larger than half the size counter while the board really takes away
//    only its head packet. A decoder clamps both to 0, so its running
//    counters then disagree with the board's until the next snapshot; the
//    next frame's snapshot is still the board's true counters.
//  - The clock starts a few million units below a 2^32 boundary, with
//    random bits 61..32, and advances by random gaps (sometimes by more than
//    a whole 2^19 window). A timestamp record is sent before the first event
//    of every new 2^19 window and also every `kStampPeriod` events (or as
//    BoardShape says: another period, or no record at all).
//  - The capture joins a running board: its queues already hold packets,
//    and the record of the first window was sent before the first frame, so
//    the first frame's leading events come before any record.
//  - A record is never split between frames. When a record is due and only
//    one word is left in the frame, the last word is an event kept inside
//    the current window and the record opens the next frame. (With a single
//    word per frame no record ever fits, and the clock stops at the end of
//    its window.)
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/event-frame/event_frame_layout.hpp"

namespace evgen {

/// The board's queues, as many as the frame's snapshot holds.
inline constexpr int kQueues = event_frame::kQueues;
/// Events between two periodic timestamp records.
inline constexpr unsigned kStampPeriod = 100;
/// Largest capacity a modelled queue draws, backlog aside.
inline constexpr unsigned kMaxCapacity = 48;
/// Largest standing backlog of a queue (BoardShape::backlog).
inline constexpr uint32_t kMaxBacklog = 1000000;

/// How the board runs besides its seed: the mixes of events and counters
/// that a decoder meets. The defaults are evgen's usual board.
struct BoardShape {
  /// Largest capacity a queue draws (2..kMaxCapacity): each queue holds
  /// 2..capacity packets above its backlog.
  unsigned capacity = kMaxCapacity;
  /// Packets every queue holds for the whole capture (0..kMaxBacklog): it
  /// starts with them and sends a packet only while it holds more, so its
  /// counters never fall below them.
  uint32_t backlog = 0;
  /// Events between two periodic timestamp records (1: a record before
  /// every event).
  unsigned stamp_period = kStampPeriod;
  /// False: the board sends no timestamp record at all, and every event
  /// carries only its 19 time bits.
  bool stamps = true;
  /// Every queue full and only arrivals: every event is a drop.
  bool all_drops = false;
  /// The two odd removes (see above): departures reported on an empty
  /// queue, and departures reported with an over-long length field.
  bool empty_removes = true;
  bool long_removes = true;
  /// A queue (0..7) that sends its newest packet instead of its oldest, so
  /// that it is not first in, first out; -1 for none.
  int lifo_queue = -1;
};

/// The kind of an item of the event area; the value is its type code.
enum class ItemKind : uint8_t { kStamp = 0, kStore = 1, kRemove = 2, kDrop = 3 };

/// One item of a frame's event area: an event word, or a timestamp record
/// (two words) carrying `time` bits 61..19.
struct BoardItem {
  ItemKind kind;
  uint8_t queue;  ///< 0..7, events only
  uint8_t len;    ///< length field, events only
  uint64_t time;  ///< 62-bit clock of the event or of the record
};

/// Number of event-area words an item takes.
inline unsigned item_words(const BoardItem &item) {
  return item.kind == ItemKind::kStamp ? 2 : 1;
}

/// A queue's counters as the board reports them in a snapshot.
struct QueueCounters {
  uint32_t size;     ///< twice the sum of the length fields of its packets
  uint32_t packets;  ///< packets it holds
  bool operator==(const QueueCounters &) const = default;
};

/// What the board puts into one event frame.
struct FrameContent {
  std::array<QueueCounters, kQueues> snapshot{};  ///< true counters at frame start
  std::vector<BoardItem> items;                   ///< in word order
};

/// When a packet was stored: its time and the event frame that carried the
/// store (kStoredBefore for packets queued before the capture began).
struct StoreStamp {
  uint64_t time;
  uint32_t frame;
  bool timed;  ///< the capture had sent a timestamp record before the store
};
inline constexpr uint32_t kStoredBefore = UINT32_MAX;

/// A packet's true wait, known to the model: the store and the departure
/// that took it, with the event frames (0-based) that carried them.
/// `timed`: both came after the capture's first timestamp record, so a
/// decoder knows their full times.
struct PacketWait {
  uint8_t queue;
  uint8_t len;  ///< the stored length field
  bool timed;
  uint64_t store_time, remove_time;
  uint32_t store_frame, remove_frame;
};

/// One modelled queue: a ring of the length fields of the packets it holds.
struct BoardQueue {
  std::vector<uint8_t> ring;       ///< capacity entries
  std::vector<StoreStamp> stamps;  ///< beside `ring`, when waits are recorded
  unsigned head = 0;
  unsigned count = 0;
  unsigned capacity = 1;       ///< packets; an arrival beyond it is dropped
  unsigned floor = 0;          ///< packets it keeps: no departure at or below
  unsigned arrival_share = 0;  ///< out of 256: chance that an event is an arrival
  uint32_t size = 0;
};

/// Counts of what the model produced, for summaries and tests.
struct BoardTally {
  uint64_t stores = 0, removes = 0, drops = 0, stamps = 0;
  uint64_t empty_removes = 0;  ///< removes reported on an empty queue
  uint64_t long_removes = 0;   ///< removes whose 2 x length exceeds the size counter
  uint64_t events() const { return stores + removes + drops; }
};

struct BoardModel {
  BoardShape shape;
  std::mt19937_64 rng;
  std::array<BoardQueue, kQueues> queues;
  uint64_t now = 0;             ///< clock of the latest event
  uint64_t stamped_window = 0;  ///< bits 61..19 of the latest record
  unsigned since_stamp = 0;     ///< events since the latest record
  bool pending = false;         ///< a drawn event waits for its record
  uint64_t pending_draw = 0;
  BoardTally tally;
  uint32_t frame = 0;    ///< index of the frame being made (board_next_frame)
  bool stamped = false;  ///< the capture has carried a timestamp record
  /// Non-null (board_record_waits): every departure of a packet stored
  /// during the capture is appended here, in order.
  std::vector<PacketWait> *waits = nullptr;
};

/// A board in its starting state for `seed` and `shape`: capacities,
/// arrival shares and the clock all follow from them, so one seed and shape
/// give one event stream. `shape` must lie in the ranges documented there.
BoardModel board_make(uint64_t seed, const BoardShape &shape = {});

/// From now on, appends to `waits` the true wait of every packet stored and
/// sent during the capture (call right after board_make; the packets
/// queued until then count as stored before the capture).
void board_record_waits(BoardModel &board, std::vector<PacketWait> *waits);

/// Replaces `frame` with the board's next frame of `words` event-area words:
/// the snapshot of the current counters, then items filling exactly `words`
/// words. Advances the model.
void board_next_frame(BoardModel &board, unsigned words, FrameContent &frame);

/// The board's true counters of every queue now.
std::array<QueueCounters, kQueues> board_counters(const BoardModel &board);

}  // namespace evgen
