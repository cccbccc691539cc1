/*
 * Polls the netlink socket table until a port id shows up in it.
 */
#include "peer_wait.hpp"

#include <time.h>

#include "netlink_table.hpp"

int netlink_port_bound(int protocol, uint32_t port_id) {
  return netlink_table_find(protocol, port_id, nullptr);
}

bool wait_for_netlink_port(int protocol, uint32_t port_id, uint32_t wait_ms) {
  const timespec tick = {0, 10 * 1000 * 1000};
  for (uint32_t waited = 0;; waited += 10) {
    const int bound = netlink_port_bound(protocol, port_id);
    if (bound != 0) return true;
    // Checked after the probe, so a wait_ms of 0 still probes once.
    if (waited >= wait_ms) return false;
    nanosleep(&tick, nullptr);
  }
}
