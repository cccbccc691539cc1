// da2vidu: access to the board's 32-bit registers through its driver.
//
// A caller names a board interface in a de2_handle, classifies it with
// check_iface, opens it with openDescriptor, reads and writes registers with
// readReg / writeReg / read_info, and closes it with closeDescriptor. Every
// failure is reported on standard error at once; results are 0 or -1.
//
// The names are plain C names, so C programs link the library as well.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A handle on one board interface: a network interface of the board driver
/// or a device under /dev. The caller owns the record and the name.
typedef struct de2_handle {
  const char *name;  ///< interface or device name, at most 16 characters
  int fd;            ///< socket or device descriptor that requests go to
  int is_netdev;     ///< nonzero: network interface; zero: /dev device
} de2_handle;

/// The argument of both register requests, on either path; host byte order.
///
///   0               4               8
///   +---------------+---------------+
///   | address (u32) | value (u32)   |
///   +---------------+---------------+
typedef struct de2_reg_request {
  uint32_t address;  ///< byte address of the register
  uint32_t value;    ///< write: value to store; read: filled by the driver
} de2_reg_request;

/// Register read request (SIOCDEVPRIVATE) and write request (+ 1).
#define DE2_REG_READ 0x89F0
#define DE2_REG_WRITE 0x89F1

/// Identification block of the register map.
#define DE2_ID_ADDR 0x400000u
#define DE2_REVISION_ADDR 0x400004u
#define DE2_DESC_ADDR 0x400008u
#define DE2_DESC_REGS 28
#define DE2_DEVICE_STR_LEN 120

/// Identification of the board, filled only by read_info; zero at start.
extern uint32_t de2_device_id;
extern uint32_t de2_revision;
extern char de2_device_str[DE2_DEVICE_STR_LEN];

/// Decides whether handle->name is a network interface (/sys/class/net) or a
/// device under /dev, a name in both being a network interface; a relative
/// path such as "net/tun" can only be a device under /dev. Sets is_netdev to
/// 1 or 0 and returns 0; returns -1 with is_netdev untouched when the name is
/// longer than 16 characters, does not stay below /dev ("", ".", "..", a ".."
/// or "." component, a '/' in front, at the end or doubled), or exists in
/// neither place. Prints its finding.
int check_iface(de2_handle *handle);

/// Opens the descriptor that register requests go to, by is_netdev as found:
/// a datagram socket tied to the interface (SO_BINDTODEVICE as root, bound to
/// the interface's IPv4 address otherwise), or the /dev device opened for
/// reading and writing (never created; a name that does not stay below /dev
/// is refused with EINVAL, as check_iface refuses it). Stores the descriptor in fd, on
/// failure too (-1, or the socket still open); returns 0 or -1.
int openDescriptor(de2_handle *handle);

/// Reads register `address` into *value. Returns 0, or -1 with *value
/// untouched when the driver refuses the request.
int readReg(de2_handle *handle, uint32_t address, uint32_t *value);

/// Writes `value` to register `address`. Returns 0 or -1.
int writeReg(de2_handle *handle, uint32_t address, uint32_t value);

/// Reads the identification block into de2_device_id, de2_revision and
/// de2_device_str (description text, always zero-terminated). Failed reads
/// have printed their lines and leave their destination as it was.
void read_info(de2_handle *handle);

/// Closes fd. Always returns 0; the handle's fields stay as they are.
int closeDescriptor(de2_handle *handle);

/// Prints "Hello world. Name=<name> val=<*val>" on standard output and sets
/// *val to 10: a self-test of a caller's binding to the library.
void printHello(de2_handle *handle, int *val);

#ifdef __cplusplus
}
#endif
