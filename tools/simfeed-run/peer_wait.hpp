// Waiting for the simulator's netlink socket before a run starts.
//
// A datagram sent to a port id that no socket holds yet is refused and lost,
// and the sender would then wait for a mark reply that never comes. So a
// simulator started just before the sender (`simsink ... & simfeed-run ...`)
// is given a moment to bind its socket.
#pragma once

#include <stdint.h>

/// Whether a netlink socket of `protocol` in this network namespace holds
/// `port_id`, from /proc/net/netlink: 1 yes, 0 no (confirmed), negative
/// when that table cannot be read or never held still (so nobody can tell).
int netlink_port_bound(int protocol, uint32_t port_id);

/// Polls netlink_port_bound every 10 ms for up to `wait_ms`: true as soon
/// as the port is bound. At the end, false when the last look confirmed it
/// unbound; true when that look could not tell, so that the owner check
/// that follows decides.
bool wait_for_netlink_port(int protocol, uint32_t port_id, uint32_t wait_ms);
