// da2vidu: access to the board's 32-bit registers through its driver.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A handle on one board interface: a network interface of the board driver
/// or a device under /dev. The caller owns the record and the name.
typedef struct de2_handle {
  const char *name; ///< interface or device name, at most 16 characters
  int fd;           ///< socket or device descriptor that requests go to
  int is_netdev;    ///< nonzero: network interface; zero: /dev device
} de2_handle;

#ifdef __cplusplus
}
#endif
