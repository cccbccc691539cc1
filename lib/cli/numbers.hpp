// The number grammars of our tools' command lines. Each kind of value has
// exactly one grammar, and every tool parses that kind through it:
//
//   counts, ports, sizes   decimal digits only          parse_uint
//   register words         0x hex, else decimal         parse_word
//   routine arguments      as a word, or -decimal/-0x   parse_signed_word
//   EtherTypes             0x and 1 to 4 hex digits     parse_ethertype
//   event times            0x hex, else decimal; 64 bits parse_event_time
//   queue lists            "0,3", "0-3,6": queues 0..7   parse_queue_list
//
// No grammar takes blanks, a '+', or octal: "010" is ten.
#pragma once

#include <stdint.h>

#include <string>

/// A decimal integer in [0, max], nothing else. False when it is not.
bool parse_uint(const std::string &text, uint64_t max, uint64_t *out);

/// The value of a count option (parse_uint); otherwise `fail` gets
/// "bad NAME 'TEXT' (0 to MAX)"; it is not meant to return.
uint64_t count_option(const char *name, const char *text, uint64_t max,
                      void (*fail)(const std::string &));

/// A 32-bit unsigned word, hexadecimal with a 0x or 0X prefix and decimal
/// otherwise. The whole text must be the number. False when it is not, or
/// when the number does not fit in 32 bits; `*out` is then untouched.
bool parse_word(const char *text, uint32_t *out);

/// A word as parse_word, or '-' and such a word of at most 2^31, stored in
/// two's complement ("-1" is 0xFFFFFFFF). False otherwise.
bool parse_signed_word(const char *text, uint32_t *out);

/// "0x" (lower-case x) and one to four hexadecimal digits. False otherwise.
bool parse_ethertype(const char *text, uint16_t *out);

/// An event time of the board's clock: hexadecimal with a 0x or 0X prefix,
/// decimal otherwise, at most 2^64 - 1. False otherwise; `*out` untouched.
bool parse_event_time(const char *text, uint64_t *out);

/// A set of the board's queues 0..7 as a bit mask (bit q for queue q):
/// single queues and ascending ranges joined by commas, "0,3" or "0-3,6".
/// No blanks, no empty item, no range that runs backwards. False otherwise;
/// `*out` untouched.
bool parse_queue_list(const char *text, uint8_t *out);

/// The board's clock rate in Hz: decimal digits with an optional fraction and
/// exponent ("125e6", "1.25E8", ".5"), nothing else (no blanks, sign,
/// hexadecimal, "inf" or "nan"), whose value is a finite, positive, normal
/// double. quemon-plot checks the same grammar. False otherwise; `*out`
/// untouched.
bool parse_clock_hz(const char *text, double *out);

/// The clock rate set once for a machine or a user, in the environment
/// variable QUEMON_CLOCK_HZ. 1 with *hz when it is set to a rate; 0 when it
/// is unset or empty; -1 with *error ("bad clock rate in QUEMON_CLOCK_HZ
/// ...") when it holds something else.
int clock_hz_from_environment(double *hz, std::string *error);
