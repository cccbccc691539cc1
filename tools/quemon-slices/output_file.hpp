// An output of ours: a file named on the command line, or standard output
// for "-", written through a large buffer into an OutFile (lib/outfile),
// so a file appears under its name only when the run is complete and a
// failed run leaves the previous file as it was. A reader that goes away
// from a pipe (`... | head`) is not a failure: the output stops there and
// says so in `gone`.
#pragma once

#include <stddef.h>

#include <string>

#include "lib/outfile/out_file.hpp"

struct OutputFile {
  OutFile file;
  std::string shown;  ///< how messages name it
  bool gone = false;  ///< the reader went away: further writes are dropped
  std::string pending;
};

/// Opens `path` ("-": standard output) as out_file_open does. 0, or -1
/// with *error "PATH: REASON".
int output_open(OutputFile *out, const std::string &path, std::string *error);

/// Appends text; the buffer goes out when it is large. 0, or -1 with
/// *error naming the output and the reason.
int output_write(OutputFile *out, const char *text, size_t len, std::string *error);

/// Writes out what is buffered. 0, or -1 with *error.
int output_flush(OutputFile *out, std::string *error);

/// Writes out what is buffered and puts the file under its name (standard
/// output is only flushed). 0, or -1 with *error.
int output_close(OutputFile *out, std::string *error);

/// After a failure: a file of ours is given up and the name keeps what it
/// had. A pipe, a device or standard output gets what is buffered, as a
/// reader of a stream expects, and stays as it is.
void output_discard(OutputFile *out);
