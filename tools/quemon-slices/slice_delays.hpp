// The delays of one queue in one time slice, in the buckets of a
// DelayHistogram of kSliceDelaySubBits, but packed: the table holds 4096
// slices of eight queues, and a histogram's table of 61 octave pointers,
// one heap block per octave and 64-bit counters cost several times what
// the counts need once merged slices span many octaves (on 400,000 frames
// no slice's bucket passed 65,535). Here a mask says which octaves hold
// values and one array holds their counters, octave after octave, in 32
// bits; a slice whose bucket would pass 2^32 - 1 moves to 64-bit counters,
// so no count is ever lost.
//
// Bucket layout, ranks and the reported value (a bucket's middle, kept
// within the lowest and highest delay) are those of delay_histogram.hpp,
// so a slice gives the same percentiles as a DelayHistogram would.
#pragma once

#include <stdint.h>

#include <memory>

#include "tools/quemon-slices/delay_histogram.hpp"

/// Buckets per octave of a slice's delays, as a power of two: 4096 slices
/// of eight queues at the summary's 10 bits would hold too much. Relative
/// error at most 2^-5 (3.1 %), plenty for a line in a picture.
constexpr unsigned kSliceDelaySubBits = 4;
constexpr unsigned kSliceDelayBuckets = 1u << kSliceDelaySubBits;

struct SliceDelays {
  // All zero bytes are the empty state, so that a table of them can start
  // as untouched zero pages (zero_pages.hpp).
  uint64_t count = 0;
  uint64_t min = 0;  ///< meaningful only when count != 0
  uint64_t max = 0;
  uint64_t octaves = 0;  ///< bit o: octave o has counters
  /// kSliceDelayBuckets counters per octave present, lowest octave first:
  /// in `narrow` until one would pass 2^32 - 1, in `wide` from then on.
  std::unique_ptr<uint32_t[]> narrow;
  std::unique_ptr<uint64_t[]> wide;
};

/// Adds a delay of an octave not yet present, or one whose 32-bit counter
/// is full: the rare path of slice_delays_add.
void slice_delays_add_slow(SliceDelays *s, unsigned octave, uint32_t bucket);

/// Adds one delay. Inline: it runs once per matched packet.
__attribute__((always_inline)) inline void slice_delays_add(SliceDelays *s, uint64_t delay) {
  const DelayBucket where = delay_bucket(delay, kSliceDelaySubBits);
  const unsigned octave = where.octave;
  const uint32_t bucket = where.bucket;
  const size_t at =
      static_cast<size_t>(__builtin_popcountll(s->octaves & ((uint64_t{1} << octave) - 1))) *
          kSliceDelayBuckets +
      bucket;
  if ((s->octaves >> octave & 1) != 0 && s->narrow && s->narrow[at] != UINT32_MAX) [[likely]] {
    ++s->narrow[at];
  } else if ((s->octaves >> octave & 1) != 0 && s->wide) {
    ++s->wide[at];
  } else {
    slice_delays_add_slow(s, octave, bucket);
  }
  ++s->count;
  s->min = s->count == 1 || delay < s->min ? delay : s->min;
  s->max = delay > s->max ? delay : s->max;
}

/// Adds every value of `from` into `into` and empties `from`.
void slice_delays_take(SliceDelays *into, SliceDelays *from);

/// The k-th smallest delay (1 <= k <= count) within the stated error; 0
/// when empty, the maximum for k > count.
uint64_t slice_delays_at_rank(const SliceDelays &s, uint64_t k);

/// The delay at quantile q, ranked as delay_rank ranks it.
uint64_t slice_delays_quantile(const SliceDelays &s, double q);

/// Bytes the counters take on the heap.
size_t slice_delays_bytes(const SliceDelays &s);
