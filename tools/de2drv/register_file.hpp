// The substitute driver's register file: the board's registers kept in a
// plain file, so a writer and a later reader in another process see the
// same registers.
//
//   file offset A .. A+3 : register at byte address A, host byte order
//   (a register never written reads as 0; the file is sparse)
//
// Identification block, as the board has it:
//   0x400000            device id
//   0x400004            revision
//   0x400008..0x400074  28 registers, 112 bytes of description text, four
//                       characters a register, the first in its most
//                       significant byte; unused bytes are zero
#pragma once

#include <stdint.h>

#include <string>

constexpr uint32_t kIdBlockFirst = 0x400000;
constexpr uint32_t kIdBlockEnd = 0x400078;  // one past the last description byte
constexpr size_t kDescriptionBytes = 112;

/// What the identification block holds.
struct Identification {
  uint32_t device_id;
  uint32_t revision;
  std::string description;  ///< at most kDescriptionBytes characters
};

/// The block a new register file starts with.
Identification default_identification();

/// Reads / writes one register; `address` must be a multiple of 4.
/// Return 0, or -errno (EIO for a short transfer).
int read_register(int fd, uint32_t address, uint32_t *value);
int write_register(int fd, uint32_t address, uint32_t value);

/// The 28 description registers for `text`, four characters each, the first
/// in the most significant byte, zero-padded. False if `text` is too long.
bool pack_description(const std::string &text, uint32_t words[28]);

/// Writes the 28 description registers for `text`. Returns 0, or -errno;
/// -EINVAL when the text is longer than kDescriptionBytes.
int write_description(int fd, const std::string &text);

/// Writes the whole identification block. Returns 0, or -errno; -EINVAL when
/// the description is longer than kDescriptionBytes.
int write_identification(int fd, const Identification &id);
