// Rules and helpers for the board name a handle carries.
#pragma once

#include <net/if.h>
#include <stddef.h>

/// Longest name a handle may carry; the name field of an interface request.
constexpr size_t kDe2MaxNameLen = 16;

/// True when `name` is one entry of a directory: not empty, not "." or "..",
/// no '/'. Only such a name may be appended to /sys/class/net/ or /dev/.
bool de2_is_single_file_name(const char *name);

/// True when `name` is a relative path that stays below the directory it is
/// appended to: one or more components joined by single '/', none of them
/// empty, "." or "..", and no '/' in front or at the end ("net/tun", "null").
/// Such a name may be appended to /dev/.
bool de2_is_path_below(const char *name);

/// Writes `dir` followed by `name` into out[size]. Returns false, with
/// errno ENAMETOOLONG, when the path does not fit.
bool de2_join_path(char *out, size_t size, const char *dir, const char *name);

/// Copies `name` into ifr->ifr_name as at most 16 bytes, zero-filled up to
/// 16; a name of exactly 16 characters is left without a terminating zero,
/// as the driver's requests expect.
void de2_fill_ifr_name(struct ifreq *ifr, const char *name);
