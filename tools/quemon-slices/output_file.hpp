// An output of ours: a file named on the command line, or standard output
// for "-", written through a large buffer. A reader that goes away from a
// pipe (`... | head`) is not a failure: the output stops there and says so
// in `gone`. After a failure no partial table stays behind in a file:
// discard empties a regular file we opened, and removes it when its name
// still leads to it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

struct OutputFile {
  std::string path;   ///< as given; "-" is standard output
  std::string shown;  ///< how messages name it
  int fd = -1;
  bool regular = false;  ///< a regular file, identified by dev and ino
  dev_t dev = 0;
  ino_t ino = 0;
  bool gone = false;  ///< the reader went away: further writes are dropped
  std::string pending;
};

/// Opens (creating or emptying) `path`, or takes standard output for "-".
/// 0, or -1 with *error "PATH: REASON".
int output_open(OutputFile *out, const std::string &path, std::string *error);

/// Appends text; the buffer goes out when it is large. 0, or -1 with
/// *error naming the output and the reason.
int output_write(OutputFile *out, const char *text, size_t len, std::string *error);

/// Writes out what is buffered and closes the file (standard output is
/// only flushed). 0, or -1 with *error.
int output_close(OutputFile *out, std::string *error);

/// After a failure: a regular file drops what is buffered, is emptied and,
/// when its name still leads to it (not through a link), removed. A pipe,
/// a device or standard output gets what is buffered and stays as it is.
void output_discard(OutputFile *out);

/// Whether `path` names the same regular file as the open descriptor `fd`.
bool same_regular_file(int fd, const std::string &path);
