// Compiled by pkt_descr_test for several targets (-m64, -m32) and as C++
// and as C, never linked: the static assertions in pkt_descr.hpp fail the
// compile when the record's layout differs there.
//
//   QM_POINTER_BYTES  the pointer size the target must have, so a build
//                     that silently ignored -m32 is caught
//   QM_NATURAL_TWIN   also lays the record out without packing, to show
//                     which targets would round it up to 48 bytes
#include "simfeed/pkt_descr.hpp"

static_assert(sizeof(void *) == QM_POINTER_BYTES, "not the target asked for");

#ifdef QM_NATURAL_TWIN
struct natural_twin {
  uint32_t src_ip;
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint64_t departure_time;
  uint32_t first_pkt;
  uint32_t payload_len;
  uint32_t reserved;
};
static_assert(offsetof(struct natural_twin, departure_time) == 24, "departure_time at 24");
static_assert(sizeof(struct natural_twin) == 44, "natural layout is not 44 bytes here");
#endif
