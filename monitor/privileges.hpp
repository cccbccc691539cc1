// Giving up the rights of a set-user-ID (or set-group-ID) root or a
// file-capabilities installation.
#pragma once

/// Started with raised rights (runs_with_raised_rights), makes the process
/// non-dumpable: then a process of the same user can neither ptrace it nor
/// take its descriptors with pidfd_getfd, and so cannot reach the packet
/// socket, which would let it send forged frames on any interface. The
/// setting belongs to the whole process, every thread of it. Returns 0 (and
/// does nothing without raised rights), or -1 after printing the cause on
/// standard error. Call before the capture is opened.
int shut_out_same_user();

/// Sets the real, effective and saved group and user IDs to the real ones
/// and checks that they stuck and that root cannot be regained. Unless the
/// real user is root, then clears every capability (permitted, effective,
/// inheritable, and with them the ambient ones) and checks that none is
/// left, so a capabilities installation ends up with the user's rights
/// only. A no-op in effect when an ordinary user runs an ordinary copy, or
/// root runs quemon. Returns 0, or -1 after printing the cause on standard
/// error.
int drop_privileges();
