// quemon's command line: options into the monitor settings.
#pragma once

#include <stdint.h>

/// Reads every option of argv into the settings, printing each option's
/// confirmation in order. Ends the program (status 1, output flushed) on a
/// bad value, an unknown option or a missing argument.
void processArgs(int argc, char **argv);

/// Prints the usage text on standard output.
void usage();

/// quemon's -e: an EtherType in the shared grammar (parse_ethertype, "0x"
/// and hexadecimal digits, nothing before or after), and as quemon always
/// took it, any number of leading zeros before at most four digits: every
/// value that fits 16 bits ("0x09999", "0x00009999") and none above 0xFFFF.
/// Returns 0 and sets *value, or -1.
int parse_quemon_ethertype(const char *text, uint16_t *value);

/// Flushes standard output and ends the process with status.
[[noreturn]] void quit(int status);
