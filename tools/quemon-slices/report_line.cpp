#include "tools/quemon-slices/report_line.hpp"

#include <string.h>

namespace {

constexpr uint64_t kMaxTime = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMaxCounter = 0xFFFFFFFFu;
// No field of a valid line has more digits than 2^62-1 has (19); 20 are
// accepted so that a value just above a limit is named as such.
constexpr size_t kMaxDigits = 20;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The digits of a field as written, leading zeros dropped ("0" for zero):
// how a value too large for its field is named.
std::string written_value(const char *p, size_t n) {
  while (n > 1 && *p == '0') {
    ++p;
    --n;
  }
  return std::string(p, n);
}

// A field's value; the caller has checked that it has at most 20 digits,
// which may still exceed 64 bits: such a value saturates.
uint64_t field_value(const char *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t d = static_cast<uint64_t>(p[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

bool matches(const char *text, size_t len, const char *literal) {
  const size_t n = strlen(literal);
  return len == n && memcmp(text, literal, n) == 0;
}

bool starts_with(const char *text, size_t len, const char *literal) {
  const size_t n = strlen(literal);
  return len >= n && memcmp(text, literal, n) == 0;
}

bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// literal, then exactly `digits` lower-case hexadecimal digits, and the end.
bool literal_then_hex(const char *text, size_t len, const char *literal, size_t digits) {
  const size_t n = strlen(literal);
  if (len != n + digits || memcmp(text, literal, n) != 0) return false;
  for (size_t i = n; i < len; ++i) {
    if (!is_lower_hex(text[i])) return false;
  }
  return true;
}

// "[dddd] xx xx xx xx": a -V dump line, the offset in at least four digits.
bool is_dump_line(const char *text, size_t len) {
  if (len < 1 || text[0] != '[') return false;
  size_t i = 1;
  while (i < len && is_digit(text[i])) ++i;
  if (i - 1 < 4 || i >= len || text[i] != ']') return false;
  ++i;
  for (int k = 0; k < 4; ++k) {
    if (i + 3 > len || text[i] != ' ' || !is_lower_hex(text[i + 1]) || !is_lower_hex(text[i + 2])) {
      return false;
    }
    i += 3;
  }
  return i == len;
}

// Python's str.strip() whitespace among the ASCII characters.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

}  // namespace

bool parse_report_line(const char *text, size_t len, ReportEvent *ev, std::string *why) {
  const char *field[6];
  size_t width[6];
  int fields = 0;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || text[i] == ' ') {
      if (fields == 6) {
        *why = "not a report line";
        return false;
      }
      field[fields] = text + start;
      width[fields] = i - start;
      ++fields;
      start = i + 1;
    }
  }
  if (fields != 6 || width[0] != 1 || (text[0] != 'S' && text[0] != 'R' && text[0] != 'D')) {
    *why = "not a report line";
    return false;
  }
  for (int f = 1; f < 6; ++f) {
    if (width[f] == 0) {
      *why = "not a report line";
      return false;
    }
    for (size_t i = 0; i < width[f]; ++i) {
      if (!is_digit(field[f][i])) {
        *why = "not a report line";
        return false;
      }
    }
  }
  for (int f = 1; f < 6; ++f) {
    if (width[f] > kMaxDigits) {
      *why = "not a report line (a number of more than 20 digits)";
      return false;
    }
  }
  const uint64_t time = field_value(field[1], width[1]);
  const uint64_t queue = field_value(field[2], width[2]);
  const uint64_t length = field_value(field[3], width[3]);
  const uint64_t packets = field_value(field[4], width[4]);
  const uint64_t size = field_value(field[5], width[5]);
  if (time > kMaxTime) {
    *why = "not a report line (event time above 2^62-1)";
    return false;
  }
  if (queue > 7) {
    *why = "not a report line (queue " + written_value(field[2], width[2]) + " is outside 0..7)";
    return false;
  }
  if (length > 255) {
    *why =
        "not a report line (length field " + written_value(field[3], width[3]) + " is above 255)";
    return false;
  }
  if (packets > kMaxCounter || size > kMaxCounter) {
    *why = "not a report line (counter above 2^32-1)";
    return false;
  }
  ev->type = text[0];
  ev->time = time;
  ev->queue = static_cast<uint8_t>(queue);
  ev->length = static_cast<uint8_t>(length);
  ev->packets = static_cast<uint32_t>(packets);
  ev->size = static_cast<uint32_t>(size);
  return true;
}

namespace {

// Room past the bytes a line may need for the eight-byte loads below.
constexpr long kLoadSlack = 8;

uint64_t load8(const char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Bytes 0..9 (a digit minus '0') in memory order, most significant first,
// as one number: pairs, then fours, then all eight, by multiplication.
uint64_t eight_digit_value(uint64_t t) {
  t = (t & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
  t = (t & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
  return (t & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32;
}

constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Digits at p up to the byte `stop`, at most `most` of them, with no
// leading zero in a longer number, eight bytes at a time. p has
// kLoadSlack + `most` + 1 bytes of input ahead. Advances p past `stop`.
inline bool take_number(const char *&p, char stop, int most, uint64_t *out) {
  const char *const first = p;
  uint64_t v = 0;
  long n_total = 0;
  while (true) {
    const uint64_t t = load8(p) ^ 0x3030303030303030ull;
    // A high nibble in each byte that is not a digit; a carry out of a
    // byte only disturbs the bytes after the first non-digit.
    const uint64_t bad = (t | (t + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    const int n = bad == 0 ? 8 : __builtin_ctzll(bad) >> 3;
    if (n != 0) v = v * kPow10[n] + eight_digit_value(t << (64 - 8 * n));
    p += n;
    n_total += n;
    if (n < 8 || n_total > most) break;
  }
  if (n_total == 0 || n_total > most || (n_total > 1 && *first == '0') || *p != stop) {
    return false;
  }
  ++p;
  *out = v;
  return true;
}

}  // namespace

bool parse_quemon_line(const char *p, const char *end, ReportEvent *ev, const char **next) {
  // The longest line this road takes is 51 bytes and the loads read past it.
  if (end - p < 64 + kLoadSlack) return false;
  const char type = p[0];
  if ((type != 'S' && type != 'R' && type != 'D') || p[1] != ' ') return false;
  p += 2;
  uint64_t time, queue, length, packets, size;
  if (!take_number(p, ' ', 19, &time) || time > kMaxTime) return false;
  if (*p < '0' || *p > '7' || p[1] != ' ') return false;
  queue = static_cast<uint64_t>(*p - '0');
  p += 2;
  if (!take_number(p, ' ', 3, &length) || length > 255) return false;
  if (!take_number(p, ' ', 10, &packets) || packets > kMaxCounter) return false;
  if (!take_number(p, '\n', 10, &size) || size > kMaxCounter) return false;
  ev->type = type;
  ev->time = time;
  ev->queue = static_cast<uint8_t>(queue);
  ev->length = static_cast<uint8_t>(length);
  ev->packets = static_cast<uint32_t>(packets);
  ev->size = static_cast<uint32_t>(size);
  *next = p;
  return true;
}

bool is_skipped_line(const char *text, size_t len) {
  bool blank = true;
  for (size_t i = 0; i < len && blank; ++i) blank = is_space(text[i]);
  if (blank) return true;
  if (starts_with(text, len, "Reading from file ")) return text[len - 1] == '.';
  if (starts_with(text, len, "Running for ") && len > 21 &&
      memcmp(text + len - 9, " seconds.", 9) == 0) {
    for (size_t i = 12; i < len - 9; ++i) {
      if (!is_digit(text[i])) return false;
    }
    return true;
  }
  return literal_then_hex(text, len, "Info: Will look for ethertype: 0x", 4) ||
         starts_with(text, len, "Opening interface:") ||
         matches(text, len, "starting offline process") ||
         matches(text, len, "offline file opened") ||
         matches(text, len, "Looping over offline file") ||
         literal_then_hex(text, len, "Payload word: 0x", 8) ||
         literal_then_hex(text, len, "Event type: 0x", 8) ||
         starts_with(text, len, "i've been running for ") || is_dump_line(text, len);
}

bool is_quemon_failure_line(const char *text, size_t len) {
  return matches(text, len, "Usage: ./quemon <options>  filename.bin") ||
         matches(text, len, "Bad value for ethertype - expected number of format 0xHHHH") ||
         matches(text, len, "Bad value for running time - expected a decimal number ") ||
         starts_with(text, len, "couldn't open offline file for processing. Error: ");
}

std::string shown_line(const char *text, size_t len) {
  const bool cut = len > 60;
  const size_t kept = cut ? 57 : len;
  bool has_single = false, has_double = false;
  for (size_t i = 0; i < kept; ++i) {
    has_single = has_single || text[i] == '\'';
    has_double = has_double || text[i] == '"';
  }
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < kept; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c >= 0x80) {
      out += "\xEF\xBF\xBD";  // U+FFFD: the byte is not ASCII
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  out += quote;
  return out;
}
