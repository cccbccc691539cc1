// Reading 32-bit words from the command line of the board tools.
#pragma once

#include <stdint.h>

/// Parses `text` as a 32-bit unsigned word, hexadecimal with a 0x or 0X
/// prefix and decimal otherwise (a leading zero does not mean octal). The
/// whole text must be the number. Returns false when it is not, or when the
/// number does not fit in 32 bits.
bool parse_word(const char *text, uint32_t *out);
