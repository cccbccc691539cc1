// Who holds the simulator's netlink port id, before a run sends anything.
//
// NETLINK_USERSOCK is open to every local user, and any of them may bind
// the port id that the simulator is meant to hold. The kernel's socket
// table (/proc/net/netlink) gives the inode of the socket at the port id;
// the processes whose /proc/PID/fd links read "socket:[INODE]" hold it, and
// their user ids say whose it is. Between the look at the table and the
// look at the processes the socket may be closed and the id taken by
// another, so the table is read once more afterwards: the socket whose
// holders were checked must still be the one at the id.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct PeerOwner {
  enum Verdict {
    kTrusted,    ///< every process holding the socket runs as a trusted user
    kUntrusted,  ///< a process of another user holds it (pid, uid)
    kUnseen,     ///< no holder found, and some processes' descriptors could not be read
    kNoHolder,   ///< the socket is in the table, but no process was found holding it
    kNotBound,   ///< no socket holds the port id (two agreeing reads of the table)
    kChanged,  ///< the socket at the port id was replaced (or went) while its holders were checked
    kUnsettled,  ///< the table kept changing, so whether the id is held cannot be told
    kNoTable,    ///< /proc/net/netlink cannot be read
  };
  Verdict verdict = kNotBound;
  uint64_t inode = 0;  ///< the socket at the port id
  pid_t pid = 0;       ///< kUntrusted: the process; kTrusted: one holder
  uint32_t uid = 0;    ///< kUntrusted: its user (the first of real, effective that is not trusted)
};

/// Looks up the socket of `protocol` at `port_id` and the users of the
/// processes that hold it. A holder counts as trusted when both its real
/// and its effective user id satisfy `trusted`. kTrusted means that the
/// same socket held the id before and after its holders were looked at.
PeerOwner find_peer_owner(int protocol, uint32_t port_id, bool (*trusted)(uint32_t uid));

/// The check once more, for a socket found trusted before: true only when
/// the socket at `port_id` is still the one of `inode` and still held by
/// trusted users alone.
bool peer_still_trusted(int protocol, uint32_t port_id, uint64_t inode,
                        bool (*trusted)(uint32_t uid));
