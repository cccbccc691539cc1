// Test helper: small ELF32 big-endian MIPS executables written byte by
// byte, so the image reader's tests can hand it files that no linker makes
// (overlapping segments, many symbol tables, names that never end).
//
//   ELF header | program headers | segment data... | symbols | strings |
//   section headers: null, string table, symbol table (one or more, all
//   over the same symbols)
#pragma once

#include <elf.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hostile_elf {

struct Segment {
  uint32_t vaddr = 0x1000;
  uint32_t memsz = 0;  ///< 0: the data's size
  uint32_t flags = PF_R | PF_X;
  std::vector<uint8_t> data;  ///< the file bytes (p_filesz)
};

struct Symbol {
  uint32_t name = 0;  ///< offset in the string table
  uint32_t value = 0x1000;
  uint8_t info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  uint16_t shndx = 1;
};

struct Layout {
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;
  std::string strings = std::string(1, '\0');  ///< the string table's bytes
  int symbol_tables = 1;                       ///< SHT_SYMTAB headers, 0 for none
  uint32_t string_table_type = SHT_STRTAB;
};

/// `jr ra; nop`: a routine that returns at once.
inline std::vector<uint8_t> return_code() {
  return {0x03, 0xE0, 0x00, 0x08, 0, 0, 0, 0};
}

/// The file that `layout` describes.
inline std::vector<uint8_t> build(const Layout &layout) {
  std::vector<uint8_t> out;
  const auto u8 = [&](uint32_t v) { out.push_back(uint8_t(v)); };
  const auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
  const auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };

  const uint32_t phoff = 52, phnum = uint32_t(layout.segments.size());
  uint32_t at = phoff + 32 * phnum;
  std::vector<uint32_t> data_offsets;
  for (const Segment &s : layout.segments)
    data_offsets.push_back(at), at += uint32_t(s.data.size());
  const uint32_t sym_off = at, sym_size = 16 * uint32_t(layout.symbols.size());
  const uint32_t str_off = sym_off + sym_size, str_size = uint32_t(layout.strings.size());
  const uint32_t shoff = (str_off + str_size + 3) & ~3u;
  const uint32_t shnum = layout.symbol_tables > 0 ? 2 + uint32_t(layout.symbol_tables) : 0;

  // ELF header.
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', ELFCLASS32, ELFDATA2MSB, EV_CURRENT};
  for (uint8_t b : ident) u8(b);
  out.resize(EI_NIDENT, 0);
  u16(ET_EXEC), u16(EM_MIPS), u32(EV_CURRENT), u32(0x1000), u32(phnum ? phoff : 0);
  u32(shnum ? shoff : 0), u32(0), u16(52), u16(32), u16(phnum), u16(40), u16(shnum), u16(0);
  // Program headers, then their data.
  for (size_t i = 0; i < layout.segments.size(); ++i) {
    const Segment &s = layout.segments[i];
    const uint32_t filesz = uint32_t(s.data.size());
    u32(PT_LOAD), u32(data_offsets[i]), u32(s.vaddr), u32(s.vaddr), u32(filesz);
    u32(s.memsz ? s.memsz : filesz), u32(s.flags), u32(16);
  }
  for (const Segment &s : layout.segments) out.insert(out.end(), s.data.begin(), s.data.end());
  // Symbols and their strings.
  for (const Symbol &s : layout.symbols)
    u32(s.name), u32(s.value), u32(0), u8(s.info), u8(0), u16(s.shndx);
  out.insert(out.end(), layout.strings.begin(), layout.strings.end());
  out.resize(shoff, 0);
  // Section headers: name type flags addr offset size link info align entsize.
  if (shnum == 0) return out;
  for (int i = 0; i < 10; ++i) u32(0);
  u32(0), u32(layout.string_table_type), u32(0), u32(0), u32(str_off), u32(str_size);
  u32(0), u32(0), u32(1), u32(0);
  for (int t = 0; t < layout.symbol_tables; ++t) {
    u32(0), u32(SHT_SYMTAB), u32(0), u32(0), u32(sym_off), u32(sym_size);
    u32(1), u32(0), u32(4), u32(16);
  }
  return out;
}

}  // namespace hostile_elf
