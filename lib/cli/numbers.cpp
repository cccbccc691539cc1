/*
 * Turns command-line text into numbers, refusing text that is not wholly a number of the expected
 * kind. The integer parsers strip a prefix or sign themselves and pass the remaining digits to
 * whole_number, which checks for leftovers and range; queue lists and clock rates are scanned by
 * hand. Results are built in locals and stored only once the whole text has passed, so a refusal
 * leaves the caller's output alone.
 */
#include "lib/cli/numbers.hpp"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

namespace {

// The whole of [first, last) as a number in `base`, at most `max`.
bool whole_number(const char *first, const char *last, int base, uint64_t max, uint64_t *out) {
  if (first == last) return false;
  uint64_t value = 0;
  auto result = std::from_chars(first, last, value, base);
  // from_chars stops at the first character it cannot use, so "12a" yields 12 with ptr short of
  // last; a number past 64 bits shows up in ec instead.
  if (result.ec != std::errc() || result.ptr != last || value > max) return false;
  *out = value;
  return true;
}

bool is_hex_prefix(const char *text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

bool parse_uint(const std::string &text, uint64_t max, uint64_t *out) {
  // from_chars takes no sign or blanks, so digits only remain.
  return whole_number(text.data(), text.data() + text.size(), 10, max, out);
}

uint64_t count_option(const char *name, const char *text, uint64_t max,
                      void (*fail)(const std::string &)) {
  uint64_t v = 0;
  if (!parse_uint(text, max, &v))
    fail(std::string("bad ") + name + " '" + text + "' (0 to " + std::to_string(max) + ")");
  // If fail does return, the caller gets 0, since parse_uint left v alone.
  return v;
}

bool parse_word(const char *text, uint32_t *out) {
  const char *end = text + strlen(text);
  uint64_t value = 0;
  bool ok = is_hex_prefix(text) ? whole_number(text + 2, end, 16, UINT32_MAX, &value)
                                : whole_number(text, end, 10, UINT32_MAX, &value);
  if (ok) *out = static_cast<uint32_t>(value);
  return ok;
}

bool parse_signed_word(const char *text, uint32_t *out) {
  if (text[0] != '-') return parse_word(text, out);
  uint32_t magnitude = 0;
  // A second '-' fails in parse_word. 0x80000000 is its own negation in 32 bits; a magnitude one
  // larger would wrap to 0x7FFFFFFF, a positive word.
  if (!parse_word(text + 1, &magnitude) || magnitude > 0x80000000u) return false;
  *out = 0u - magnitude;
  return true;
}

bool parse_ethertype(const char *text, uint16_t *out) {
  if (strncmp(text, "0x", 2) != 0) return false;
  const char *end = text + strlen(text);
  // Counts digits, not value: "0x00001" is refused though 1 would fit.
  if (end - (text + 2) > 4) return false;
  uint64_t value = 0;
  if (!whole_number(text + 2, end, 16, 0xFFFF, &value)) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool parse_event_time(const char *text, uint64_t *out) {
  const char *end = text + strlen(text);
  return is_hex_prefix(text) ? whole_number(text + 2, end, 16, UINT64_MAX, out)
                             : whole_number(text, end, 10, UINT64_MAX, out);
}

bool parse_queue_list(const char *text, uint8_t *out) {
  uint8_t mask = 0;
  const char *p = text;
  while (true) {
    if (*p < '0' || *p > '7') return false;
    const int lo = *p++ - '0';
    int hi = lo;
    if (*p == '-') {
      ++p;
      if (*p < '0' || *p > '7') return false;
      hi = *p++ - '0';
      if (hi < lo) return false;
    }
    for (int q = lo; q <= hi; ++q) mask = static_cast<uint8_t>(mask | 1u << q);
    if (*p == '\0') break;
    // Past a comma the loop demands another digit, so "0," fails at the terminator.
    if (*p++ != ',') return false;
  }
  *out = mask;
  return true;
}

bool parse_clock_hz(const char *text, double *out) {
  const char *p = text;
  size_t digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p != '\0') return false;
  // strtod alone would also take leading blanks, signs, hexadecimal, "inf" and "nan"; the scan
  // above has ruled those out.
  const double hz = strtod(text, nullptr);
  // Overflow gives infinity and "0.0" gives zero; isnormal refuses both, and subnormal values too.
  if (!isnormal(hz) || hz <= 0) return false;
  *out = hz;
  return true;
}

int clock_hz_from_environment(double *hz, std::string *error) {
  const char *env = getenv("QUEMON_CLOCK_HZ");
  if (env == nullptr || *env == '\0') return 0;
  if (!parse_clock_hz(env, hz)) {
    *error = std::string("bad clock rate in QUEMON_CLOCK_HZ '") + env +
             "' (a positive number of Hz, e.g. 125e6)";
    return -1;
  }
  return 1;
}
