// nl_walk: the two steps of every walk over a netlink datagram, and who
// sent it.
//
// A datagram holds one or more messages, each at an offset that is a
// multiple of 4 (the previous message's length rounded up):
//
//   0        4       6        8        12       16
//   +--------+-------+--------+--------+--------+---------------------+
//   | len    | type  | flags  | seq    | pid    | payload, len - 16   |
//   +--------+-------+--------+--------+--------+---------------------+
//   <------------------ len (header included) ------------------>pad to 4
//
// A walk takes nl_msg_ok before it reads anything of a message and
// nl_msg_next to step over it, so it never reads behind the bytes that
// were received, whatever the lengths in the headers claim.
#pragma once

#include <linux/netlink.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

/// True when a whole message starts at `msg` within the `rem` bytes that
/// are left: the header fits, its nlmsg_len is at least a header and at
/// most `rem`. Reads nlmsg_len only after the header has been found to fit.
inline bool nl_msg_ok(const nlmsghdr *msg, uint32_t rem) {
  return rem >= sizeof(nlmsghdr) && msg->nlmsg_len >= sizeof(nlmsghdr) && msg->nlmsg_len <= rem;
}

/// Steps over the message at `msg`, which nl_msg_ok has accepted: the step
/// is its nlmsg_len rounded up to a multiple of 4. Returns the next
/// message and takes the step off `*rem`, or returns nullptr (with `*rem`
/// unchanged) when the step would pass the end of what is left.
inline const nlmsghdr *nl_msg_next(const nlmsghdr *msg, uint32_t *rem) {
  uint64_t step = (uint64_t{msg->nlmsg_len} + 3) & ~uint64_t{3};
  if (step > *rem) return nullptr;
  *rem -= static_cast<uint32_t>(step);
  return reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const uint8_t *>(msg) + step);
}

/// The user id in the kernel's credentials (SCM_CREDENTIALS, which a socket
/// with SO_PASSCRED receives on every datagram) of a datagram received with
/// recvmsg into `mh`; false when the datagram carries none.
inline bool nl_msg_sender_uid(msghdr *mh, uint32_t *uid) {
  for (cmsghdr *c = CMSG_FIRSTHDR(mh); c != nullptr; c = CMSG_NXTHDR(mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *uid = uint32_t(cred.uid);
      return true;
    }
  }
  return false;
}
