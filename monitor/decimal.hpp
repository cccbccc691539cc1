// Decimal formatting for the report lines, without branches that depend on
// the values: store, remove and drop lines arrive in no order a branch
// predictor could follow, and their counters cross powers of ten all the
// time. Every writer stores a fixed 8 or 16 bytes and returns the end of
// the digits, so the caller must have that much room past p.
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <bit>
#include <charconv>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace decimal {

static_assert(std::endian::native == std::endian::little,
              "the digit words below are laid out for a little-endian host");

/// Entry j serves the values of bit length j + 1: value + entry carries into
/// bit 32 exactly when the value has reached the power of ten inside that
/// range, which adds one to the digit count held in the upper half.
constexpr std::array<uint64_t, 32> kDigitCountTable = [] {
  std::array<uint64_t, 32> table{};
  for (int j = 0; j < 32; ++j) {
    const uint64_t lowest = uint64_t{1} << j;
    const uint64_t highest = (uint64_t{1} << (j + 1)) - 1;
    uint64_t digits = 1;
    uint64_t power = 10;
    while (power <= lowest) {
      power *= 10;
      ++digits;
    }
    table[j] = (digits << 32) + (power <= highest ? (uint64_t{1} << 32) - power : 0);
  }
  return table;
}();

/// Number of decimal digits of v (1 for 0).
inline uint32_t digitCount(uint32_t v) {
  return static_cast<uint32_t>((v + kDigitCountTable[31 - __builtin_clz(v | 1)]) >> 32);
}

/// The four digits of a < 10^4 and of b < 10^4, zero-padded, as ASCII bytes
/// in memory order of a little-endian word (a in bytes 0..3, b in 4..7):
/// each number in its 32-bit lane is split into pairs, then single digits,
/// both lanes at once (division by multiplication).
inline uint64_t fourDigitsEach(uint32_t a, uint32_t b) {
  uint64_t y = a | static_cast<uint64_t>(b) << 32;
  const uint64_t hundreds = ((y * 10486) >> 20) & 0x0000007F0000007Full;
  y = (y - hundreds * 100) << 16 | hundreds;
  const uint64_t tens = ((y * 103) >> 10) & 0x000F000F000F000Full;
  y = (y - tens * 10) << 8 | tens;
  return y + 0x3030303030303030ull;
}

/// The eight digits of v < 10^8, zero-padded, in the same memory order.
inline uint64_t eightDigits(uint32_t v) { return fourDigitsEach(v / 10000, v % 10000); }

/// Writes v < 10^8 as exactly eight digits (stores 8 bytes).
inline char *putEightDigits(char *p, uint32_t v) {
  const uint64_t digits = eightDigits(v);
  memcpy(p, &digits, 8);
  return p + 8;
}

/// Writes v without leading zeros (stores up to 16 bytes).
inline char *putNumber(char *p, uint32_t v) {
  if (__builtin_expect(v >= 100000000, 0)) {
    return std::to_chars(p, p + 10, v).ptr;
  }
  const uint32_t n = digitCount(v);
  const uint64_t digits = eightDigits(v) >> (8 * (8 - n));
  memcpy(p, &digits, 8);
  return p + n;
}

/// For v < 256: its digits then a blank in the low bytes, in memory order,
/// and the count of those bytes in the top byte.
constexpr std::array<uint64_t, 256> kSmallNumbers = [] {
  std::array<uint64_t, 256> table{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint64_t packed = 0;
    int len = 0;
    for (uint32_t power : {100u, 10u}) {
      if (v >= power) {
        packed |= uint64_t{0x30u + v / power % 10} << (8 * len++);
      }
    }
    packed |= uint64_t{0x30u + v % 10} << (8 * len++);
    packed |= uint64_t{' '} << (8 * len++);
    table[v] = packed | static_cast<uint64_t>(len) << 56;
  }
  return table;
}();

/// Writes v < 256 and a blank (stores 8 bytes).
inline char *putSmallNumber(char *p, uint32_t v) {
  const uint64_t e = kSmallNumbers[v];
  memcpy(p, &e, 8);
  return p + (e >> 56);
}

/// For v < 10^4: how far to shift its four zero-padded digits (as a
/// little-endian word) to drop the leading zeros, in bits: 8 * (4 - digits).
constexpr std::array<uint8_t, 10000> kLeadingZeroBits = [] {
  std::array<uint8_t, 10000> table{};
  for (uint32_t v = 0; v < 10000; ++v) {
    table[v] = static_cast<uint8_t>(v >= 1000 ? 0 : v >= 100 ? 8 : v >= 10 ? 16 : 24);
  }
  return table;
}();

/// Four numbers below 10^4 at once, as fourDigitsEach(a, b) and
/// fourDigitsEach(c, d): *ab and *cd.
inline void fourDigitsOfFour(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t *ab,
                             uint64_t *cd) {
#ifdef __SSE2__
  // Eight 16-bit lanes, a number in every other one; v / 100 is
  // (v * 5243) >> 19 and v / 10 is (v * 6554) >> 16 in the ranges used.
  const __m128i v = _mm_set_epi32(static_cast<int>(d), static_cast<int>(c),
                                  static_cast<int>(b), static_cast<int>(a));
  // The compiler would turn the multiplications by 100 and 10 into longer
  // shift-and-add sequences; hiding the constants keeps one pmullw each.
  __m128i hundred = _mm_set1_epi16(100);
  __m128i ten = _mm_set1_epi16(10);
  __asm__("" : "+x"(hundred), "+x"(ten));
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(5243)), 3);
  const __m128i rest = _mm_sub_epi16(v, _mm_mullo_epi16(hundreds, hundred));
  const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi32(rest, 16));
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i units = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, ten));
  const __m128i ascii =
      _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(units, 8)), _mm_set1_epi8('0'));
  *ab = static_cast<uint64_t>(_mm_cvtsi128_si64(ascii));
  *cd = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ascii, ascii)));
#else
  *ab = fourDigitsEach(a, b);
  *cd = fourDigitsEach(c, d);
#endif
}

/// Writes a and b without leading zeros, a blank between them (stores up to
/// 16 bytes past p). Two counters cost about as much as one this way.
inline char *putTwoNumbers(char *p, uint32_t a, uint32_t b) {
  if (__builtin_expect(a >= 10000 || b >= 10000, 0)) {
    p = putNumber(p, a);
    *p++ = ' ';
    return putNumber(p, b);
  }
  const uint64_t digits = fourDigitsEach(a, b);
  const uint32_t na = digitCount(a);
  const uint32_t nb = digitCount(b);
  const uint32_t da = static_cast<uint32_t>(digits) >> (8 * (4 - na));
  const uint32_t db = static_cast<uint32_t>(digits >> 32) >> (8 * (4 - nb));
  memcpy(p, &da, 4);
  p += na;
  *p++ = ' ';
  memcpy(p, &db, 4);
  return p + nb;
}

} // namespace decimal
