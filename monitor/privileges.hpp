// Giving up the rights of a set-user-ID (or set-group-ID) installation.
#pragma once

/// Sets the real, effective and saved group and user IDs to the real ones
/// and checks that they stuck and that root cannot be regained. A no-op in
/// effect when the program was not installed set-ID. Returns 0, or -1
/// after printing the cause on standard error.
int dropPrivileges();
