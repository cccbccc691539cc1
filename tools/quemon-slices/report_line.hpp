// quemon's report line, "S|R|D time queue length packets size" in decimal
// with single blanks, and the other lines quemon prints on standard output.
#pragma once

#include <stddef.h>

#include <string>

#include "tools/quemon-slices/report_event.hpp"

/// Parses one line (without its newline). True and *ev filled for a report
/// line; false otherwise, with *why the reason as quemon-plot has always
/// worded it ("not a report line", "not a report line (queue 9 is outside
/// 0..7)", ...). A field holds decimal digits only: no sign, no blank.
bool parse_report_line(const char *text, size_t len, ReportEvent *ev, std::string *why);

/// The fast road for the lines quemon writes: a report line whose fields
/// have no leading zero beyond a lone "0" and are short enough to fit
/// (time up to 19 digits, length 3, counters 10), from p up to its '\n',
/// with at least 72 bytes of input from p to end (nearer the end of the
/// input, the line takes the other road). True with *ev filled and *next past the
/// newline; false for every other line, which parse_report_line then
/// judges. Accepts only lines parse_report_line accepts, with the same
/// event.
bool parse_quemon_line(const char *p, const char *end, ReportEvent *ev, const char **next);

/// Whether the line is one quemon prints on standard output besides its
/// report lines (the confirmations of -o, -e, -r and -i, the dumps of -V),
/// or a blank line: such lines are skipped.
bool is_skipped_line(const char *text, size_t len);

/// Whether the line is one that quemon prints on standard output when it
/// fails: the first line of its usage, its refusal of a bad -e or -r value,
/// or its failure to open the capture file. Lines from quemon that end so
/// are a failed run, not a broken report.
bool is_quemon_failure_line(const char *text, size_t len);

/// The line as an error message shows it: quoted the way Python's repr
/// quotes a string, with control characters escaped, bytes above 0x7F as
/// U+FFFD, and more than 60 characters cut to 57 and "...".
std::string shown_line(const char *text, size_t len);
