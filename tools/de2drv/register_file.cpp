/*
 * Keeps board registers in a file, each 32-bit word at the byte offset equal to its address and in
 * host byte order. The writers all end in write_register and pass on 0 or a negative errno. The
 * identification block holds the device id at offset 0, the revision at 4 and 28 words of packed
 * text from 8.
 */
#include "tools/de2drv/register_file.hpp"

#include <errno.h>
#include <unistd.h>

Identification default_identification() {
  return {0xDE200001u, 0x00000100u, "DE2 substitute board (de2drv)"};
}

int read_register(int fd, uint32_t address, uint32_t *value) {
  uint32_t word = 0;  // beyond the end of the file: never written, reads 0
  ssize_t n = pread(fd, &word, sizeof word, static_cast<off_t>(address));
  if (n < 0) {
    return -errno;
  }
  // A partial word means the file ends inside this register.
  if (n != 0 && n != static_cast<ssize_t>(sizeof word)) {
    return -EIO;
  }
  *value = word;
  return 0;
}

int write_register(int fd, uint32_t address, uint32_t value) {
  ssize_t n = pwrite(fd, &value, sizeof value, static_cast<off_t>(address));
  if (n < 0) {
    return -errno;
  }
  return n == static_cast<ssize_t>(sizeof value) ? 0 : -EIO;
}

bool pack_description(const std::string &text, uint32_t words[28]) {
  if (text.size() > kDescriptionBytes) {
    return false;
  }
  for (size_t k = 0; k < kDescriptionBytes / 4; ++k) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
      size_t at = 4 * k + i;
      uint32_t ch = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
      // The first character goes into the top byte: "DE2 " becomes 0x44453220. Positions past the
      // text are zero.
      word |= ch << (24 - 8 * i);
    }
    words[k] = word;
  }
  return true;
}

int write_description(int fd, const std::string &text) {
  uint32_t words[28];
  if (!pack_description(text, words)) {
    return -EINVAL;
  }
  int rc = 0;
  // Writes all 28 words even for a short text, so nothing of a longer earlier one remains.
  for (uint32_t k = 0; k < 28 && rc == 0; ++k) {
    rc = write_register(fd, kIdBlockFirst + 8 + 4 * k, words[k]);
  }
  return rc;
}

int write_identification(int fd, const Identification &id) {
  int rc = write_register(fd, kIdBlockFirst, id.device_id);
  if (rc == 0) {
    rc = write_register(fd, kIdBlockFirst + 4, id.revision);
  }
  return rc == 0 ? write_description(fd, id.description) : rc;
}
