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
    if (bound == 1) return true;
    // A table that cannot be read or did not hold still tells nothing:
    // before the time is up, look again, as a simulator about to bind
    // would otherwise meet an owner check too early. At the end, the
    // owner check says why.
    if (waited >= wait_ms) return bound != 0;
    nanosleep(&tick, nullptr);
  }
}
