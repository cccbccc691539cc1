// The refusal of a command line that getopt_long could not read, in the
// form GNU tools print it, so that users of our tools meet the wording they
// already know:
//
//   PROG: unrecognized option '--xyz'
//   PROG: option '--re' is ambiguous; possibilities: '--registers' '--reset'
//   PROG: option requires an argument -- 'n'
//   Try 'PROG --help' for more information.
//
// Every tool but quemon refuses its options this way; quemon's command line
// is the board's own and keeps its texts.
#pragma once

#include <getopt.h>

#include <string>

/// What getopt_long refused, without the program's name or a newline
/// ("unrecognized option '--xyz'"). `code` is what getopt_long returned
/// ('?', or ':' when the short options start with ':'), read with
/// opterr = 0 so that getopt_long printed nothing itself; `typed` is the
/// argument it was reading (see option_being_read) and `longopts` its
/// null-terminated table. Start the short options with ':' (after any '+'
/// or '-'): without it a letter's missing value comes back as '?', which
/// cannot be told from an unknown letter and is named as one.
std::string option_refusal_text(int code, const char *typed, const option *longopts);

/// The refusal line: "PROG: " and option_refusal_text.
std::string option_refusal_line(const char *program, int code, const char *typed,
                                const option *longopts);

/// The line that follows every usage fault: "Try 'PROG --help' for more
/// information."
std::string try_help_line(const char *program);

/// Prints "PROG: MESSAGE" and the try_help_line on standard error and exits
/// with status 2: a bad command line of any kind.
[[noreturn]] void usage_fault(const char *program, const std::string &message);

/// Prints option_refusal_line and the try_help_line on standard error and
/// exits with status 2.
[[noreturn]] void refuse_option(const char *program, int code, const char *typed,
                                const option *longopts);
