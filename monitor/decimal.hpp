// Decimal formatting for the report lines, from tables of four digits.
// Store, remove and drop lines arrive in no order a branch predictor could
// follow, and their counters cross powers of ten all the time, so digit
// counts within a range of four digits come from the tables, never from
// branches. Every writer stores a fixed 4 or 8 bytes and returns the end of
// the digits, so the caller must have 8 bytes of room past p.
//
// The writers take the tables as an argument: a caller that keeps its own
// tables in the same object as these (the decoder does) reaches them all
// from one base register.
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <bit>

namespace decimal {

static_assert(std::endian::native == std::endian::little,
              "the digit words below are laid out for a little-endian host");

struct Tables {
  /// For v < 10^4: its four zero-padded digits as a little-endian word
  /// (the first digit in the low byte).
  std::array<uint32_t, 10000> four_digits;
  /// For v < 10^4: its digits without leading zeros in the low bytes (in
  /// memory order) followed by a blank, and the digits' count in the top
  /// byte. A writer that wants the blank moves past it; one that does not
  /// leaves it to be overwritten by what follows.
  std::array<uint64_t, 10000> number_text;
};

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t v = 0; v < 10000; ++v) {
    t.four_digits[v] = (0x30u + v / 1000) | (0x30u + v / 100 % 10) << 8 |
                       (0x30u + v / 10 % 10) << 16 | (0x30u + v % 10) << 24;
    const int skip = v >= 1000 ? 0 : v >= 100 ? 1 : v >= 10 ? 2 : 3;
    const uint64_t digits = t.four_digits[v] >> (8 * skip);
    t.number_text[v] =
        digits | uint64_t{' '} << (8 * (4 - skip)) | static_cast<uint64_t>(4 - skip) << 56;
  }
  return t;
}

inline constexpr Tables kTables = make_tables();

/// v / 10^4 for v < 10^8, by a multiplier that fits an instruction's
/// immediate (the compiler's own, for any 32-bit v, needs a register).
inline uint32_t divide_below_10e8_by_10k(uint32_t v) {
  return static_cast<uint32_t>((uint64_t{v} * 109951163) >> 40);
}

/// Writes v < 10^4 without leading zeros (stores 8 bytes).
inline char *put_number_below_10k(char *p, uint32_t v, const Tables &t = kTables) {
  const uint64_t e = t.number_text[v];
  memcpy(p, &e, 8);
  return p + (e >> 56);
}

/// Writes v < 10^8 as exactly eight digits (stores 8 bytes).
inline char *put_eight_digits(char *p, uint32_t v, const Tables &t = kTables) {
  const uint32_t high = divide_below_10e8_by_10k(v);
  memcpy(p, &t.four_digits[high], 4);
  memcpy(p + 4, &t.four_digits[v - high * 10000], 4);
  return p + 8;
}

/// Writes v < 10^8 without leading zeros (stores 8 bytes): the upper four
/// digits without leading zeros and the lower four padded, or only the
/// lower four without leading zeros when the upper ones are 0.
inline char *put_number_below_10e8(char *p, uint32_t v, const Tables &t = kTables) {
  const uint32_t high = divide_below_10e8_by_10k(v);
  const uint32_t low = v - high * 10000;
  const uint64_t first = high != 0 ? t.number_text[high] : t.number_text[low];
  memcpy(p, &first, 8);
  p += first >> 56;
  memcpy(p, &t.four_digits[low], 4);
  return p + (high != 0 ? 4 : 0);
}

/// Writes a counter v without leading zeros (stores up to 8 bytes past the
/// digits). It branches on the counter's range, below 10^4, 10^8 or above:
/// a queue's counters stay in one range for long runs of lines (a queue of
/// a few dozen packets below 10^4, one holding thousands above it), so the
/// branches are predicted, and each range takes its shortest writer.
inline char *put_number(char *p, uint32_t v, const Tables &t = kTables) {
  if (__builtin_expect(v < 10000, 1)) {
    return put_number_below_10k(p, v, t);
  }
  if (__builtin_expect(v < 100000000, 1)) {
    const uint32_t high = divide_below_10e8_by_10k(v);
    p = put_number_below_10k(p, high, t);
    memcpy(p, &t.four_digits[v - high * 10000], 4);
    return p + 4;
  }
  const uint32_t high = v / 100000000;  // 1..42
  p = put_number_below_10k(p, high, t);
  return put_eight_digits(p, v - high * 100000000, t);
}

/// Writes a counter v and a blank (stores up to 8 bytes past the blank).
/// v is the counter in 64 bits, of which the low 32 are printed: a caller
/// that holds it in 64 bits needs no step to narrow it on the common path.
inline char *put_number_and_blank(char *p, uint64_t v, const Tables &t = kTables) {
  if (__builtin_expect(v < 10000, 1)) {
    const uint64_t e = t.number_text[v];
    memcpy(p, &e, 8);
    return p + (e >> 56) + 1;
  }
  p = put_number(p, static_cast<uint32_t>(v), t);
  *p = ' ';
  return p + 1;
}

}  // namespace decimal
