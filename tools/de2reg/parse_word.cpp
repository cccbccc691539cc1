#include "tools/de2reg/parse_word.hpp"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

bool parse_word(const char *text, uint32_t *out) {
  int base = 10;
  const char *digits = text;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text + 2;
  }
  // strtoul would take a sign or blanks in front; a register address has none.
  if (!isxdigit(static_cast<unsigned char>(digits[0]))) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(digits, &end, base);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) {
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}
