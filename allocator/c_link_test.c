/* A C program that includes allocator/ploth.hpp, links the delivered
 * build/obj/ploth.o and prepares a pool as an outside allocator would.
 * Exits 0 when the header is right and nothing else was written. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "allocator/ploth.hpp"

int main(void) {
  unsigned char block[4 + 32 + 4];
  memset(block, 0x77, sizeof block);
  anl_plothpool(block + 4, 32);

  uint32_t header[2];
  memcpy(header, block + 4, sizeof header);
  int ok = header[0] == 0 && header[1] == 24;
  for (size_t i = 0; i < sizeof block; ++i) {
    if ((i < 4 || i >= 12) && block[i] != 0x77) ok = 0;
  }
  anl_plothpool(block + 4, 7); /* refused: no room for the header */
  memcpy(header, block + 4, sizeof header);
  if (header[1] != 24) ok = 0;

  if (!ok) {
    fprintf(stderr, "ploth.o: head_word %u body_bytes %u\n", (unsigned)header[0],
            (unsigned)header[1]);
    return 1;
  }
  printf("ploth.o links from C and prepares a pool\n");
  return 0;
}
