// Giving up the rights of a set-user-ID (or set-group-ID) root or a
// file-capabilities installation.
#pragma once

/// Sets the real, effective and saved group and user IDs to the real ones
/// and checks that they stuck and that root cannot be regained. Unless the
/// real user is root, then clears every capability (permitted, effective,
/// inheritable, and with them the ambient ones) and checks that none is
/// left, so a capabilities installation ends up with the user's rights
/// only. A no-op in effect when an ordinary user runs an ordinary copy, or
/// root runs quemon. Returns 0, or -1 after printing the cause on standard
/// error.
int dropPrivileges();
