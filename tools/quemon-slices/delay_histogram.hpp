// How long packets waited, as a distribution that fits in bounded memory:
// a log-linear histogram of delays in clock counts.
//
// Values below 2^b (b = sub_bits, 10 unless chosen otherwise) each have a
// bucket of their own. Above, every octave [2^e, 2^(e+1)) is cut into 2^b
// buckets of equal width 2^(e-b). A percentile is the k-th smallest delay
// (k = ceil(q * count), at least 1: the nearest rank), reported as the
// middle of the bucket that holds it, kept within the lowest and highest
// delay seen. Its relative error is therefore at most 2^-(b+1): 0.049 % for
// b = 10, below the 0.1 % a summary promises; values below 2^b are exact.
// count, sum (128 bits), minimum and maximum are exact, so the mean is too.
//
// Octaves are allocated as the first delay falls into them: a queue whose
// delays span a few octaves holds a few blocks of 2^b counters (8 KiB each
// for b = 10), at most 65 - b of them.
//
// Two histograms of the same b merge into the histogram of both inputs,
// bucket by bucket, so stretches of a capture and neighbouring time slices
// can each keep their own and add them up afterwards.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

/// Buckets per octave as a power of two: 2^10 buckets, relative error at
/// most 2^-11 (0.049 %).
constexpr unsigned kDelaySubBits = 10;

// A cache line of its own: the eight queues' histograms are filled side by
// side when a stretch is merged, and sharing lines halved that.
struct alignas(64) DelayHistogram {
  unsigned sub_bits = kDelaySubBits;
  uint64_t count = 0;
  unsigned __int128 sum = 0;
  uint64_t min = UINT64_MAX;  ///< UINT64_MAX while empty
  uint64_t max = 0;
  /// Octave 0 holds 0 .. 2^b - 1, octave o >= 1 holds [2^(o+b-1), 2^(o+b)).
  /// Null until a value falls into it.
  std::vector<std::unique_ptr<uint64_t[]>> octaves;
};

/// An empty histogram with 2^sub_bits buckets per octave, 1 <= sub_bits <= 16.
void delay_histogram_init(DelayHistogram *h, unsigned sub_bits = kDelaySubBits);

/// The counters of an octave, allocated (and the histogram set up, if it
/// was only default-constructed) on its first value.
uint64_t *delay_histogram_block(DelayHistogram *h, unsigned octave);

/// Where a delay falls among buckets of 2^b an octave.
struct DelayBucket {
  unsigned octave;
  uint32_t bucket;
};

/// Octave and bucket without a branch on the value: below 2^b the value
/// is its own bucket in octave 0; above, the b bits after its leading one.
__attribute__((always_inline)) inline DelayBucket delay_bucket(uint64_t delay, unsigned b) {
  const unsigned e = 63 - static_cast<unsigned>(__builtin_clzll(delay | 1));
  const bool wide = e >= b;
  const unsigned shift = wide ? e - b : 0;
  return {wide ? shift + 1 : 0,
          static_cast<uint32_t>(delay >> shift) - (wide ? uint32_t{1} << b : 0)};
}

/// Whether the histogram has kDelaySubBits buckets an octave and its
/// table of octaves set up: its bucket arithmetic has a known width, and
/// its octave needs no bound.
inline bool delay_histogram_ready(const DelayHistogram &h) {
  return h.sub_bits == kDelaySubBits && h.octaves.size() == 65 - kDelaySubBits;
}

/// n delays into the histogram, its totals held in registers meanwhile;
/// kReady: a histogram that is ready (delay_histogram_ready).
template <bool kReady>
__attribute__((always_inline)) inline void delay_histogram_put_many(DelayHistogram *h,
                                                                    const uint64_t *delays,
                                                                    uint32_t n) {
  // Set up first: the table of octaves is looked up once below, and
  // setting up makes that table.
  if (!kReady && h->octaves.empty()) delay_histogram_init(h, h->sub_bits);
  const unsigned b = kReady ? kDelaySubBits : h->sub_bits;
  // The table of octaves keeps its size once set up (only its blocks are
  // allocated here), so it is looked up once, not after every count.
  const std::unique_ptr<uint64_t[]> *const blocks = h->octaves.data();
  const size_t octaves = h->octaves.size();
  unsigned __int128 sum = h->sum;
  uint64_t min = h->min, max = h->max;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t delay = delays[i];
    const DelayBucket at = delay_bucket(delay, b);
    uint64_t *block = kReady || at.octave < octaves ? blocks[at.octave].get() : nullptr;
    if (block == nullptr) [[unlikely]]
      block = delay_histogram_block(h, at.octave);
    ++block[at.bucket];
    sum += delay;
    min = delay < min ? delay : min;
    max = delay > max ? delay : max;
  }
  h->count += n;
  h->sum = sum;
  h->min = min;
  h->max = max;
}

/// Adds one delay. Inline: it runs once per matched packet.
__attribute__((always_inline)) inline void delay_histogram_add(DelayHistogram *h, uint64_t delay) {
  delay_histogram_put_many<false>(h, &delay, 1);
}

/// Adds n delays at once: a batch of one queue's matches.
inline void delay_histogram_add_many(DelayHistogram *h, const uint64_t *delays, uint32_t n) {
  if (delay_histogram_ready(*h)) {
    delay_histogram_put_many<true>(h, delays, n);
  } else {
    delay_histogram_put_many<false>(h, delays, n);
  }
}

/// Adds every value of `from` into `into`. Both must have the same
/// sub_bits; false, nothing changed, otherwise.
bool delay_histogram_merge(DelayHistogram *into, const DelayHistogram &from);

/// Empties the histogram, keeping its sub_bits.
void delay_histogram_clear(DelayHistogram *h);

/// Empties the histogram but keeps its octaves' counters, zeroed, for the
/// values to come: a stretch's histogram, filled again by the next stretch,
/// then finds them in memory it already has.
void delay_histogram_empty(DelayHistogram *h);

/// delay_histogram_merge, then delay_histogram_empty of `from`.
bool delay_histogram_take(DelayHistogram *into, DelayHistogram *from);

/// The rank of quantile q (0 <= q <= 1, taken to nine decimals) among
/// `count` values: ceil(q * count), at least 1 and at most count. 0 for
/// count 0.
uint64_t delay_rank(double q, uint64_t count);

/// The k-th smallest delay (1 <= k <= count) within the stated error; 0 for
/// an empty histogram, the maximum for k > count.
uint64_t delay_histogram_at_rank(const DelayHistogram &h, uint64_t k);

/// The delay at quantile q: delay_histogram_at_rank(h, delay_rank(q, count)).
/// q = 0.5, 0.9, 0.99, 0.999 give p50, p90, p99 and p99.9.
uint64_t delay_histogram_quantile(const DelayHistogram &h, double q);

/// A point of a delay distribution: `below` of the values lie at or below
/// `delay` (within the histogram's error).
struct DelayCdfPoint {
  uint64_t delay;
  uint64_t below;
};

/// The distribution as at most about `most` points, in increasing delay
/// and count, the last at the maximum with every value below it; empty
/// for an empty histogram.
std::vector<DelayCdfPoint> delay_histogram_cdf(const DelayHistogram &h, uint64_t most);

/// Bytes the histogram's buckets take.
size_t delay_histogram_bytes(const DelayHistogram &h);
