// A NETLINK_USERSOCK socket bound to a chosen port id, for the tests that
// stand in for a simulator or another user's socket.
#pragma once

#include <stdint.h>

namespace testkit {

/// A socket bound to `port`, with a 5 s receive timeout so that a test
/// waiting for a datagram that never comes fails instead of hanging. The
/// descriptor, or -1 with errno set.
int bound_netlink_socket(uint32_t port);

}  // namespace testkit
