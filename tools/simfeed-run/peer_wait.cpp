#include "peer_wait.hpp"

#include <stdio.h>
#include <time.h>

int netlink_port_bound(int protocol, uint32_t port_id) {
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
    unsigned long long sk;
    int eth;
    unsigned long pid;
    if (sscanf(line, "%llx %d %lu", &sk, &eth, &pid) == 3 && eth == protocol && pid == port_id) {
      found = 1;
    }
  }
  fclose(table);
  return found;
}

bool wait_for_netlink_port(int protocol, uint32_t port_id, uint32_t wait_ms) {
  const timespec tick = {0, 10 * 1000 * 1000};
  for (uint32_t waited = 0;; waited += 10) {
    const int bound = netlink_port_bound(protocol, port_id);
    if (bound != 0) return true;
    if (waited >= wait_ms) return false;
    nanosleep(&tick, nullptr);
  }
}
