/*
 * Keeps a slice's delay counters in one packed array, one block of buckets per octave present, and
 * answers rank queries from it. When the array has to change shape, for a new octave, a full
 * 32-bit counter or a merge, the counters are first summed as 64-bit values on the stack. A new
 * array is then built from those sums, so the old one can be freed before its replacement is
 * filled. Queries walk the blocks from the lowest octave up, in the order of the mask's bits.
 */
#include "tools/quemon-slices/slice_delays.hpp"

#include "tools/quemon-slices/delay_histogram.hpp"

namespace {

constexpr unsigned kMostOctaves = 64;

size_t octaves_in(uint64_t mask) {
  return static_cast<size_t>(__builtin_popcountll(mask));
}

uint64_t counter(const SliceDelays &s, size_t at) {
  return s.wide ? s.wide[at] : s.narrow[at];
}

// Adds the counters of `s` into `sum`, laid out for the octaves of
// `mask` (which holds every octave of s).
void add_spread(const SliceDelays &s, uint64_t mask, uint64_t *sum) {
  size_t from = 0, to = 0;
  for (uint64_t m = mask; m != 0; m &= m - 1, ++to) {
    // `to` moves on for each octave of mask, `from` only for those s has: with octaves 0 and 3
    // spread over 0, 2 and 3, the second block lands in the third.
    if ((s.octaves & m & -m) == 0) continue;
    for (unsigned i = 0; i < kSliceDelayBuckets; ++i) {
      sum[to * kSliceDelayBuckets + i] += counter(s, from * kSliceDelayBuckets + i);
    }
    ++from;
  }
}

// Puts the counters `sum` of the octaves of `mask` into s, in 32 bits
// where every one fits.
void store(SliceDelays *s, uint64_t mask, const uint64_t *sum) {
  const size_t n = octaves_in(mask) * kSliceDelayBuckets;
  bool fits = true;
  for (size_t i = 0; i < n; ++i) fits = fits && sum[i] <= UINT32_MAX;
  s->octaves = mask;
  if (fits) {
    s->wide.reset();
    s->narrow.reset(new uint32_t[n]);
    for (size_t i = 0; i < n; ++i) s->narrow[i] = static_cast<uint32_t>(sum[i]);
  } else {
    // At most one array may stay set: slice_delays_add tries `narrow` first, while counter()
    // prefers `wide`.
    s->narrow.reset();
    s->wide.reset(new uint64_t[n]);
    for (size_t i = 0; i < n; ++i) s->wide[i] = sum[i];
  }
}

// The middle of a bucket: its lowest value plus half its width.
uint64_t bucket_middle(unsigned octave, uint32_t bucket) {
  if (octave <= 1) return octave == 0 ? bucket : (uint64_t{1} << kSliceDelaySubBits) + bucket;
  // Octave 3, bucket 5 starts at (16 + 5) << 2 = 84 and is 4 wide, so its middle is 86.
  const uint64_t low = ((uint64_t{1} << kSliceDelaySubBits) + bucket) << (octave - 1);
  return low + (uint64_t{1} << (octave - 2));
}

}  // namespace

void slice_delays_add_slow(SliceDelays *s, unsigned octave, uint32_t bucket) {
  const uint64_t bit = uint64_t{1} << octave;
  const uint64_t mask = s->octaves | bit;
  uint64_t sum[kMostOctaves * kSliceDelayBuckets] = {};
  add_spread(*s, mask, sum);
  // The octaves below this one give its block: adding octave 2, bucket 5 beside octaves 0 and 3
  // hits index 1 * 16 + 5 = 21. The caller updates count, min and max.
  ++sum[octaves_in(mask & (bit - 1)) * kSliceDelayBuckets + bucket];
  store(s, mask, sum);
}

void slice_delays_take(SliceDelays *into, SliceDelays *from) {
  if (from->count != 0) {
    // Read before count grows below; an empty slice's min of 0 would otherwise win.
    const bool into_empty = into->count == 0;
    if (into_empty) {
      into->octaves = from->octaves;
      into->narrow = std::move(from->narrow);
      into->wide = std::move(from->wide);
    } else {
      const uint64_t mask = into->octaves | from->octaves;
      uint64_t sum[kMostOctaves * kSliceDelayBuckets] = {};
      add_spread(*into, mask, sum);
      add_spread(*from, mask, sum);
      store(into, mask, sum);
    }
    into->count += from->count;
    if (into_empty || from->min < into->min) into->min = from->min;
    if (from->max > into->max) into->max = from->max;
  }
  *from = SliceDelays{};
}

uint64_t slice_delays_at_rank(const SliceDelays &s, uint64_t k) {
  if (s.count == 0) return 0;
  if (k >= s.count) return s.max;
  if (k <= 1) return s.min;
  uint64_t seen = 0;
  size_t at = 0;
  for (uint64_t m = s.octaves; m != 0; m &= m - 1) {
    const unsigned octave = static_cast<unsigned>(__builtin_ctzll(m));
    for (uint32_t i = 0; i < kSliceDelayBuckets; ++i, ++at) {
      seen += counter(s, at);
      if (seen >= k) {
        const uint64_t v = bucket_middle(octave, i);
        // With three delays of 84, rank 2 finds middle 86, which max pulls back to 84.
        return v < s.min ? s.min : v > s.max ? s.max : v;
      }
    }
  }
  return s.max;  // not reached: the counters add up to count
}

uint64_t slice_delays_quantile(const SliceDelays &s, double q) {
  return slice_delays_at_rank(s, delay_rank(q, s.count));
}

size_t slice_delays_bytes(const SliceDelays &s) {
  const size_t n = octaves_in(s.octaves) * kSliceDelayBuckets;
  return s.wide ? n * sizeof(uint64_t) : s.narrow ? n * sizeof(uint32_t) : 0;
}
