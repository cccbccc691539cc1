// The linking program's side of the link, kept in memory: every message the
// sender hands to NetLink is copied into a log as it stands at the call, and
// every receive is answered with the reply to the latest mark.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform_link.hpp"

/// One message as the sender handed it over.
struct SentMsg {
  uint16_t type;
  uint16_t flags;
  uint32_t seq;
  bool custom_hdr;                     ///< through send_custom_hdr, not send
  int send_flags;                      ///< the integer argument of the send
  std::vector<unsigned char> payload;  ///< the payload bytes sent
};

/// What the link saw since the last reset.
struct LinkLog {
  std::vector<SentMsg> sent;
  int receives = 0;
  bool receive_args_zero = true;  ///< every receive got flags 0, reserved 0
  int constructed_with = -1;      ///< the port id given to NetLink's constructor
  int inits = 0;
  bool guard_broken = false;              ///< a NetLink call found its tail overwritten
  std::vector<const void *> checksummed;  ///< headers handed to ip_checksum
};

extern LinkLog link_log;

/// Clears the log.
void link_log_reset();
