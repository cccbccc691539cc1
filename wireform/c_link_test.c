/* A C program that includes wireform/wireform.hpp and links the delivered
 * build/obj/wireform.o the way an outside program does, supplying its own
 * ip_checksum. It checks what the builder relies on from that routine and
 * what it does with the result: one call per built packet, with the IPv4
 * header at offset 14, every other field in place and the checksum field
 * at 0, and the result stored as returned. Exits 0 when all holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "wireform/wireform.hpp"

static const void *seen_header;
static uint8_t seen_bytes[20];
static int calls;

#define QM_MARKER 0xA1B2 /* what our checksum returns, to spot it in the frame */

uint16_t ip_checksum(const void *ip_header) {
  seen_header = ip_header;
  memcpy(seen_bytes, ip_header, 20);
  ++calls;
  return QM_MARKER;
}

static int failures;
#define QM_CHECK(cond)                                                   \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

int main(void) {
  pkt_descr d;
  memset(&d, 0, sizeof d);
  d.src_ip = 0x0A000001; /* 10.0.0.1 */
  d.dst_ip = 0x0A000002;
  d.src_port = 5001;
  d.dst_port = 5002;
  d.dst_mac[0] = 0x02;
  d.dst_mac[5] = 0x01;
  d.payload_len = 100;

  uint8_t frame[64];
  memset(frame, 0xA5, sizeof frame);
  QM_CHECK(sizeof(pkt_descr) == 44);
  QM_CHECK(kWireformHeaderBytes == 42);
  QM_CHECK(build_packet(&d, frame, 41) == -1);
  QM_CHECK(calls == 0);
  QM_CHECK(build_packet(&d, frame, sizeof frame) == 42);
  QM_CHECK(calls == 1);
  QM_CHECK(seen_header == frame + 14);

  /* The header as ip_checksum saw it: final, with a zero checksum field. */
  static const uint8_t kWant[20] = {0x45, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11,
                                    0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02};
  QM_CHECK(memcmp(seen_bytes, kWant, 20) == 0);

  /* Stored unchanged, in host order. */
  uint16_t stored;
  memcpy(&stored, frame + 24, 2);
  QM_CHECK(stored == QM_MARKER);
  QM_CHECK(frame[42] == 0xA5);

  if (failures == 0) printf("wireform.o links from C and uses ip_checksum as agreed\n");
  return failures == 0 ? 0 : 1;
}
