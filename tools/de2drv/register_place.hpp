// Where de2drv's register file may live, and the checks that keep another
// local user from handing de2drv a file of theirs: a register file a
// stranger made could forge the identification block and would let them
// read every register the caller writes.
//
// The default file is de2drv.regs in
//   $XDG_RUNTIME_DIR          when it is an absolute path, with no symbolic
//                             link on the way, of a directory of the user's
//                             own with mode 0700, else
//   /tmp/de2drv-UID           a directory of the user's own, mode 0700, made
//                             when missing (UID: the user's id outside any
//                             user namespace, so `unshare -r` does not meet
//                             root's directory).
//
// Every check is made on the opened descriptor (fstat), so nothing can be
// swapped in between the check and the use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

/// Name of the default register file inside its directory.
constexpr char kDefaultRegisterFileName[] = "de2drv.regs";

/// Why `st` is not a register file `uid` may use: "" when it is one (a
/// regular file owned by uid with a single name), else the reason, e.g.
/// "not a regular file" or "owned by uid 65534, not by uid 0".
std::string register_file_refusal(const struct stat &st, uid_t uid);

/// Why `st` is not a private directory of `uid`: "" when it is one (a
/// directory owned by uid with mode 0700), else the reason.
std::string private_dir_refusal(const struct stat &st, uid_t uid);

/// Opens `name` (relative to the directory `dir_fd`, or AT_FDCWD) as a
/// register file: for reading and writing, created with mode 0600 (whatever
/// the umask) when missing, never through a symbolic link, and refused unless
/// register_file_refusal accepts it. Returns the descriptor (close-on-exec),
/// or -1 with the reason in *why ("a symbolic link", or the system's error
/// text).
int open_register_file(int dir_fd, const char *name, uid_t uid, std::string *why);

/// Opens the directory `path` (O_PATH) for the default register file, making
/// it with mode 0700 (whatever the umask) when it does not exist. Refused (-1, reason in *why) when
/// it is a symbolic link or not a private directory of `uid`.
int open_private_dir(const char *path, uid_t uid, std::string *why);

/// Opens $XDG_RUNTIME_DIR (`xdg`, may be null) when it can hold the default
/// register file: an absolute path, with no symbolic link in it, of a real
/// directory that private_dir_refusal accepts (owned by `uid`, mode 0700).
/// -1 otherwise (the caller then uses /tmp).
int open_runtime_dir(const char *xdg, uid_t uid);

/// Where a refusal of open_default_register_file lies.
enum class Refused { kNothing, kDirectory, kFile };

/// The default register file, opened and checked: in `xdg` when
/// open_runtime_dir takes it, else in /tmp/de2drv-OUTER_UID. *path is the
/// file's path, or the directory's when that is refused; -1 with the reason
/// in *why and what was refused in *refused.
int open_default_register_file(const char *xdg, uid_t outer_uid, uid_t uid, std::string *path,
                               std::string *why, Refused *refused);
