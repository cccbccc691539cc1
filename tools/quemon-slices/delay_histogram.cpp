/*
 * Counts 64-bit values in buckets whose width grows with the value, and answers ranks, quantiles
 * and distribution curves from the counts. The buckets are grouped in octaves of 2^sub_bits
 * counters, and an octave's block is allocated when first needed, so a null block means all zeros.
 * The rank search relies on count being equal to the sum of all buckets. Exact min and max are
 * kept beside them and bound the bucket middles that queries return. Two histograms can be merged
 * only with equal sub_bits.
 */
#include "tools/quemon-slices/delay_histogram.hpp"

#include <math.h>
#include <string.h>

namespace {

// Octave 0 holds the values below 2^sub_bits, and each further octave ends at twice the previous
// limit until 2^64 is reached. With sub_bits 7 that makes 58 octaves, the last starting at 2^63.
unsigned octave_count(unsigned sub_bits) {
  return 65 - sub_bits;
}

// The middle of a bucket: its lowest value plus half its width.
uint64_t bucket_middle(unsigned b, unsigned octave, uint32_t bucket) {
  // The first two octaves have buckets of width 1, so their values are exact; the half-width shift
  // below would be negative for octave 1.
  if (octave <= 1) return octave == 0 ? bucket : (uint64_t{1} << b) + bucket;
  // With b = 3, octave 3 and bucket 5, low is 13 << 2 = 52, the width is 4 and the result 54.
  const uint64_t low = ((uint64_t{1} << b) + bucket) << (octave - 1);
  return low + (uint64_t{1} << (octave - 2));
}

uint64_t octave_total(const DelayHistogram &h, size_t octave) {
  const uint64_t *block = h.octaves[octave].get();
  if (block == nullptr) return 0;
  uint64_t total = 0;
  for (size_t i = 0, n = size_t{1} << h.sub_bits; i < n; ++i) total += block[i];
  return total;
}

}  // namespace

// Creates what is missing, the octave table or the zeroed block, so callers can add to the result
// directly. The octave must be below octave_count(sub_bits).
uint64_t *delay_histogram_block(DelayHistogram *h, unsigned octave) {
  if (h->octaves.empty()) delay_histogram_init(h, h->sub_bits);
  std::unique_ptr<uint64_t[]> &block = h->octaves[octave];
  if (!block) block.reset(new uint64_t[size_t{1} << h->sub_bits]());
  return block.get();
}

// Drops all blocks and limits sub_bits to 1..16. The starting min and max are such that the first
// value replaces both.
void delay_histogram_init(DelayHistogram *h, unsigned sub_bits) {
  if (sub_bits < 1) sub_bits = 1;
  if (sub_bits > 16) sub_bits = 16;
  h->sub_bits = sub_bits;
  h->octaves.clear();
  h->octaves.resize(octave_count(sub_bits));
  h->count = 0;
  h->sum = 0;
  h->min = UINT64_MAX;
  h->max = 0;
}

bool delay_histogram_merge(DelayHistogram *into, const DelayHistogram &from) {
  if (into->octaves.empty()) delay_histogram_init(into, into->sub_bits);
  // An uninitialised target keeps its own sub_bits and does not adopt the source's. On a mismatch
  // no counts have been changed.
  if (into->sub_bits != from.sub_bits) return false;
  if (from.count == 0) return true;
  const size_t width = size_t{1} << from.sub_bits;
  for (size_t o = 0; o < from.octaves.size(); ++o) {
    if (!from.octaves[o]) continue;
    uint64_t *to = delay_histogram_block(into, static_cast<unsigned>(o));
    const uint64_t *add = from.octaves[o].get();
    for (size_t i = 0; i < width; ++i) to[i] += add[i];
  }
  into->count += from.count;
  into->sum += from.sum;
  if (from.min < into->min) into->min = from.min;
  if (from.max > into->max) into->max = from.max;
  return true;
}

void delay_histogram_clear(DelayHistogram *h) {
  delay_histogram_init(h, h->sub_bits);
}

// Unlike delay_histogram_clear, this keeps the allocated blocks for reuse. A count of 0 means that
// they are zero already, so the memset is skipped.
void delay_histogram_empty(DelayHistogram *h) {
  if (h->count != 0) {
    const size_t bytes = (size_t{1} << h->sub_bits) * sizeof(uint64_t);
    for (std::unique_ptr<uint64_t[]> &block : h->octaves) {
      if (block) memset(block.get(), 0, bytes);
    }
  }
  h->count = 0;
  h->sum = 0;
  h->min = UINT64_MAX;
  h->max = 0;
}

bool delay_histogram_take(DelayHistogram *into, DelayHistogram *from) {
  // A refused merge leaves the source with its counts.
  if (!delay_histogram_merge(into, *from)) return false;
  delay_histogram_empty(from);
  return true;
}

// The rank is q * count rounded up and kept within 1..count: q = 0.5 of 5 values gives 3, and q =
// 0 gives 1, the lowest value.
uint64_t delay_rank(double q, uint64_t count) {
  if (count == 0) return 0;
  // Parts per billion, so that 0.999 of 1000 values is rank 999 and not
  // 1000 by a rounding of the product.
  constexpr uint64_t kBillion = 1000000000;
  const double scaled = q * 1e9;
  // The negated comparison also sends a NaN to 0.
  const uint64_t ppb = !(scaled > 0)   ? 0
                       : scaled >= 1e9 ? kBillion
                                       : static_cast<uint64_t>(llround(scaled));
  // A billion times a large count does not fit in 64 bits.
  const unsigned __int128 product = static_cast<unsigned __int128>(ppb) * count;
  uint64_t k = static_cast<uint64_t>((product + kBillion - 1) / kBillion);
  if (k < 1) k = 1;
  if (k > count) k = count;
  return k;
}

uint64_t delay_histogram_at_rank(const DelayHistogram &h, uint64_t k) {
  if (h.count == 0) return 0;
  // The outermost ranks are answered exactly from max and min; only those between are approximated
  // by a bucket.
  if (k >= h.count) return h.max;
  if (k <= 1) return h.min;
  const size_t width = size_t{1} << h.sub_bits;
  uint64_t seen = 0;
  for (size_t o = 0; o < h.octaves.size(); ++o) {
    // Whole octaves first: a query is rare beside the adds.
    const uint64_t in_octave = octave_total(h, o);
    // Here seen is below k, so an octave without a block adds 0 and is skipped, and the block used
    // below is never null.
    if (seen + in_octave < k) {
      seen += in_octave;
      continue;
    }
    const uint64_t *block = h.octaves[o].get();
    for (size_t i = 0; i < width; ++i) {
      seen += block[i];
      if (seen >= k) {
        uint64_t v = bucket_middle(h.sub_bits, static_cast<unsigned>(o), static_cast<uint32_t>(i));
        // A middle can lie outside the recorded values: if all of them are 52 in the bucket
        // 52..55, the middle 54 is pulled back to 52.
        if (v < h.min) v = h.min;
        if (v > h.max) v = h.max;
        return v;
      }
    }
  }
  return h.max;  // not reached: the octave counts add up to count
}

uint64_t delay_histogram_quantile(const DelayHistogram &h, double q) {
  return delay_histogram_at_rank(h, delay_rank(q, h.count));
}

size_t delay_histogram_bytes(const DelayHistogram &h) {
  size_t bytes = h.octaves.size() * sizeof(std::unique_ptr<uint64_t[]>);
  for (const auto &block : h.octaves) {
    if (block) bytes += (size_t{1} << h.sub_bits) * sizeof(uint64_t);
  }
  return bytes;
}

std::vector<DelayCdfPoint> delay_histogram_cdf(const DelayHistogram &h, uint64_t most) {
  std::vector<DelayCdfPoint> points;
  if (h.count == 0) return points;
  if (most < 1) most = 1;
  // A point each time the count below passes another 1/most of the whole,
  // so that steep stretches keep their points and flat ones give none.
  const uint64_t step = (h.count + most - 1) / most;
  // For 10 values and most = 4 the step is 3, so single counts give points at 3, 6, 9 and 10, no
  // more than most.
  uint64_t next = step;
  uint64_t seen = 0;
  const size_t width = size_t{1} << h.sub_bits;
  for (size_t o = 0; o < h.octaves.size(); ++o) {
    const uint64_t *block = h.octaves[o].get();
    if (block == nullptr) continue;
    for (size_t i = 0; i < width; ++i) {
      if (block[i] == 0) continue;
      seen += block[i];
      if (seen < next && seen != h.count) continue;
      uint64_t v = bucket_middle(h.sub_bits, static_cast<unsigned>(o), static_cast<uint32_t>(i));
      v = v < h.min ? h.min : v > h.max ? h.max : v;
      // The last point carries the exact maximum, so the curve ends at the full count.
      if (seen == h.count) v = h.max;
      points.push_back({v, seen});
      // Moves to the first multiple of step above seen. A bucket that lifts seen from 2 to 7 with
      // step 3 gives one point, and the next is due at 9.
      next = (seen / step + 1) * step;
    }
  }
  return points;
}
