#include "netlink_table.hpp"

#include <stdio.h>

int netlink_table_find(int protocol, uint32_t port_id, NetlinkSocketEntry *out) {
  FILE *table = fopen("/proc/net/netlink", "re");
  if (table == nullptr) return -1;
  // "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode", one socket a line.
  char line[256];
  int found = 0;
  bool header = true;
  while (found == 0 && fgets(line, sizeof line, table) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    unsigned long long sk, inode;
    int eth;
    unsigned long pid;
    // The six columns between the port id and the inode are skipped.
    if (sscanf(line, "%llx %d %lu %*s %*s %*s %*s %*s %*s %llu", &sk, &eth, &pid, &inode) == 4 &&
        eth == protocol && pid == port_id) {
      found = 1;
      if (out != nullptr) {
        out->protocol = eth;
        out->port_id = uint32_t(pid);
        out->inode = inode;
      }
    }
  }
  fclose(table);
  return found;
}
