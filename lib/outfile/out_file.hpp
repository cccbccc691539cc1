// An output file that never loses what was there before it is complete.
//
// A regular file (or a name that does not exist yet) is written as a new
// file beside the target, `.NAME.XXXXXXXX` in the target's own directory,
// created with O_EXCL and mode 0666 & ~umask, and renamed over the name
// only when the writer commits. So:
//   - a failed or abandoned run leaves the previous file as it was, or none;
//   - a reader never sees half a table;
//   - a symbolic link that another user may have planted is replaced by the
//     new file, never written through: it cannot send our output into a
//     file it points at.
// A name that is not a regular file -- "-" (standard output), /dev/null, a
// FIFO, a terminal -- is written directly, as it is; so is a link to one,
// unless the link is one that another user could have planted (see
// out_file_open). No regular file is ever written in place.
#pragma once

#include <string>

struct OutFile {
  std::string target;  ///< the name as given; "-" is standard output
  std::string temp;    ///< the new file while it is written; empty when direct
  std::string
      rename_to;  ///< what the new file replaces: the name, or the file a link of ours leads to
  int fd = -1;    ///< where the bytes go
  bool direct = false;  ///< not a regular file: written as it is
  int slot = -1;        ///< the temp's entry in the table a signal cleans up
};

/// Opens `path` for writing as described above. A regular file that exists
/// must be one the caller could write (checked with its effective ids), or
/// it is "PATH: Permission denied", as opening it would have been. A link
/// at `path` is followed only when it is not planted: a link in a sticky,
/// world-writable directory, owned neither by the caller nor by the
/// directory's owner, is itself replaced, as the kernel's protected_symlinks
/// would refuse to follow it. Any other link is followed: to a FIFO or a
/// device it is written as it is; the regular file it leads to is replaced
/// by a new file beside that file (so /dev/stdout works as it should).
/// 0, or -1 with *error "PATH: REASON" and nothing left behind.
int out_file_open(OutFile *f, const std::string &path, std::string *error);

/// Completes the output: closes the new file and renames it over the
/// target (a direct output is closed, standard output only left open).
/// 0, or -1 with *error "PATH: REASON"; after a failure the temp is gone.
int out_file_commit(OutFile *f, std::string *error);

/// Gives the output up: the new file is closed and removed, the target
/// keeps what it had. A direct output is closed (standard output left).
/// Harmless on a file that was never opened or is already committed.
void out_file_abandon(OutFile *f);

/// Installs a handler for SIGINT, SIGTERM and SIGHUP that removes every
/// new file still being written and then dies of the same signal. For a
/// program without a graceful stop of its own; `out_file_clean_on_signal`
/// does the same for one signal.
void out_file_clean_on_stop_signals();
void out_file_clean_on_signal(int sig);
