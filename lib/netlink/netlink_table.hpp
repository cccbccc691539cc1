// The kernel's table of netlink sockets, /proc/net/netlink: which socket of
// a protocol holds a port id in this network namespace, by its inode.
#pragma once

#include <stdint.h>

/// One line of the table.
struct NetlinkSocketEntry {
  int protocol = 0;
  uint32_t port_id = 0;
  uint64_t inode = 0;  ///< the socket's inode, as in /proc/PID/fd links "socket:[INODE]"
};

/// Looks up the socket of `protocol` that holds `port_id`: 1 when found
/// (*out filled when not null), 0 when none holds it, -1 when the table
/// cannot be read (so nobody can tell).
int netlink_table_find(int protocol, uint32_t port_id, NetlinkSocketEntry *out);
