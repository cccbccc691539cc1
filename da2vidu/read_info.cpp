// read_info: the board's identification block.
#include "da2vidu/da2vidu.hpp"

#include <string.h>

uint32_t de2_device_id = 0;
uint32_t de2_revision = 0;
char de2_device_str[DE2_DEVICE_STR_LEN] = {};

void read_info(de2_handle *handle) {
  // The results are not looked at: a failed read has printed its own line
  // and left its destination as it was.
  readReg(handle, DE2_ID_ADDR, &de2_device_id);
  readReg(handle, DE2_REVISION_ADDR, &de2_revision);

  // Each description register holds four characters, the first in the most
  // significant byte, so the word is laid down most significant byte first.
  // It is read over the four bytes already in place: a failed read leaves
  // them as they were and, on this little-endian host, turns them around
  // like every other word.
  for (int k = 0; k < DE2_DESC_REGS; ++k) {
    unsigned char *slot = reinterpret_cast<unsigned char *>(de2_device_str) + 4 * k;
    uint32_t word;
    memcpy(&word, slot, sizeof word);
    readReg(handle, DE2_DESC_ADDR + 4u * static_cast<uint32_t>(k), &word);
    slot[0] = static_cast<unsigned char>(word >> 24);
    slot[1] = static_cast<unsigned char>(word >> 16);
    slot[2] = static_cast<unsigned char>(word >> 8);
    slot[3] = static_cast<unsigned char>(word);
  }
  // Bytes 112 to 118 are never written and stay zero from program start.
  de2_device_str[DE2_DEVICE_STR_LEN - 1] = '\0';
}
