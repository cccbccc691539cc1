#include "peer_owner.hpp"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netlink_table.hpp"

namespace {

// Real and effective user ids from /proc/PID/status; false when the
// process is gone.
bool process_uids(const char *pid, uint32_t *real, uint32_t *effective) {
  char path[300];  // "/proc/" and a directory name
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  // The "Uid:" line lists real, effective, saved and file system ids in that order; only the first
  // two are read.
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long r, e;
    if (sscanf(line, "Uid: %lu %lu", &r, &e) == 2) {
      *real = uint32_t(r);
      *effective = uint32_t(e);
      found = true;
    }
  }
  fclose(f);
  return found;
}

// Whether the process `pid` holds a descriptor on `link` ("socket:[N]"):
// 1 yes, 0 no, -1 when its descriptors cannot be read.
int holds_socket(const char *pid, const char *link) {
  char path[300];  // "/proc/" and a directory name
  snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR *fds = opendir(path);
  if (fds == nullptr) return -1;
  const size_t want = strlen(link);
  int held = 0;
  for (dirent *d; held == 0 && (d = readdir(fds)) != nullptr;) {
    if (d->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = readlinkat(dirfd(fds), d->d_name, target, sizeof target);
    // readlinkat adds no terminating null, so the length is compared first; it also keeps
    // "socket:[12]" from matching "socket:[123]".
    if (n == ssize_t(want) && memcmp(target, link, want) == 0) held = 1;
  }
  closedir(fds);
  return held;
}

bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

PeerOwner find_peer_owner(int protocol, uint32_t port_id, bool (*trusted)(uint32_t uid)) {
  PeerOwner owner;
  NetlinkSocketEntry entry;
  const int found = netlink_table_find(protocol, port_id, &entry);
  if (found < 0) {
    owner.verdict = found == kNetlinkTableUnsettled ? PeerOwner::kUnsettled : PeerOwner::kNoTable;
    return owner;
  }
  if (found == 0) {
    owner.verdict = PeerOwner::kNotBound;
    return owner;
  }
  owner.inode = entry.inode;
  char link[40];
  snprintf(link, sizeof link, "socket:[%llu]", (unsigned long long)entry.inode);

  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    owner.verdict = PeerOwner::kNoTable;
    return owner;
  }
  bool unseen = false, held = false;
  for (dirent *d; owner.verdict != PeerOwner::kUntrusted && (d = readdir(proc)) != nullptr;) {
    if (!all_digits(d->d_name)) continue;
    const int h = holds_socket(d->d_name, link);
    if (h < 0) unseen = true;
    if (h <= 0) continue;
    uint32_t real, effective;
    if (!process_uids(d->d_name, &real, &effective)) continue;  // it has just ended
    const pid_t pid = pid_t(atol(d->d_name));
    if (!trusted(real) || !trusted(effective)) {
      owner.verdict = PeerOwner::kUntrusted;
      owner.pid = pid;
      owner.uid = trusted(real) ? effective : real;
    } else if (!held) {
      held = true;
      owner.pid = pid;
    }
  }
  closedir(proc);
  if (owner.verdict == PeerOwner::kUntrusted) return owner;
  owner.verdict = held ? PeerOwner::kTrusted : unseen ? PeerOwner::kUnseen : PeerOwner::kNoHolder;
  if (owner.verdict != PeerOwner::kTrusted) return owner;
  // The holders seen are those of the socket read at first; it counts only
  // if it still holds the id now. Ports are never rebound, so the same
  // inode at the id means the same socket all along.
  NetlinkSocketEntry again;
  if (netlink_table_find(protocol, port_id, &again) != 1 || again.inode != entry.inode)
    owner.verdict = PeerOwner::kChanged;
  return owner;
}

bool peer_still_trusted(int protocol, uint32_t port_id, uint64_t inode,
                        bool (*trusted)(uint32_t uid)) {
  const PeerOwner o = find_peer_owner(protocol, port_id, trusted);
  return o.verdict == PeerOwner::kTrusted && o.inode == inode;
}
