// The kernel's table of netlink sockets, /proc/net/netlink: which socket of
// a protocol holds a port id in this network namespace, by its inode.
//
// The kernel hands the table out a page at a time and finds where the next
// page starts by counting sockets from the top again. When sockets come and
// go between two of those reads, the count slips and a line is skipped or
// shown twice; any local user can make that happen by opening and closing
// sockets. So a line that is found is a fact (that socket held the id while
// the table was read), but a line that is missing is only believed when two
// complete reads in a row show the very same sockets.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

/// One line of the table.
struct NetlinkSocketEntry {
  int protocol = 0;
  uint32_t port_id = 0;
  uint64_t inode = 0;  ///< the socket's inode, as in /proc/PID/fd links "socket:[INODE]"
};

/// What netlink_table_find returns besides 1 (found) and 0 (confirmed absent).
constexpr int kNetlinkTableUnreadable = -1;  ///< /proc/net/netlink cannot be opened or read
constexpr int kNetlinkTableUnsettled =
    -2;  ///< it never held still long enough to confirm an absence

/// Reads the whole table, up to its end, and parses every socket line into
/// *out (the header and lines that do not parse are left out). False when
/// the file cannot be opened or a read fails.
bool netlink_table_read(std::vector<NetlinkSocketEntry> *out);

/// The socket lines of `text` (the table's contents, header first).
std::vector<NetlinkSocketEntry> netlink_table_parse(const std::string &text);

/// Whether two reads show the same sockets (protocol, port id and inode,
/// duplicates included), whatever their order and their counters.
bool netlink_tables_agree(std::vector<NetlinkSocketEntry> a, std::vector<NetlinkSocketEntry> b);

/// Looks up the socket of `protocol` that holds `port_id`: 1 when a complete
/// read shows it (*out filled when not null); 0 only when two consecutive
/// complete reads agree (netlink_tables_agree) and neither shows it; else
/// kNetlinkTableUnreadable, or kNetlinkTableUnsettled when the table kept
/// changing over a few reads. A caller that acts on an absence acts on 0
/// alone: a negative result tells nothing.
int netlink_table_find(int protocol, uint32_t port_id, NetlinkSocketEntry *out);
