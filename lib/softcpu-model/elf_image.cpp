// Reader of the linked soft-processor executables: ELF32, big-endian, MIPS.
//
// Only what the model needs is read: the program headers of the PT_LOAD
// segments and the defined symbols of .symtab.  Every field is read through
// a bounds-checked big-endian getter, so a short or inconsistent file takes
// one error path and never a stray read.
//
//   ELF header (52 bytes)          program header (32 bytes)
//   +0  e_ident[16]                +0  p_type     +16 p_memsz
//   +16 e_type    +18 e_machine    +4  p_offset   +20 p_flags
//   +20 e_version +24 e_entry      +8  p_vaddr    +24 p_align
//   +28 e_phoff   +32 e_shoff      +12 p_filesz
//   +36 e_flags   +40 e_ehsize     section header (40 bytes)
//   +42 e_phentsize +44 e_phnum    +0 sh_name +4 sh_type +16 sh_offset
//   +46 e_shentsize +48 e_shnum    +20 sh_size +24 sh_link +36 sh_entsize
//   +50 e_shstrndx                 symbol (16 bytes): +0 st_name +4 st_value
//                                  +8 st_size +12 st_info +14 st_shndx
#include <elf.h>

#include <fstream>
#include <iterator>

#include "lib/softcpu-model/softcpu.hpp"

namespace softcpu {
namespace {

// Bounds-checked big-endian view of the file's bytes.
struct Reader {
  const std::vector<uint8_t> &bytes;
  bool ok = true;

  bool fits(uint64_t offset, uint64_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  uint32_t u8(uint64_t off) {
    if (!fits(off, 1)) return ok = false, 0;
    return bytes[off];
  }
  uint32_t u16(uint64_t off) {
    if (!fits(off, 2)) return ok = false, 0;
    return uint32_t(bytes[off]) << 8 | bytes[off + 1];
  }
  uint32_t u32(uint64_t off) {
    if (!fits(off, 4)) return ok = false, 0;
    return uint32_t(bytes[off]) << 24 | uint32_t(bytes[off + 1]) << 16 |
           uint32_t(bytes[off + 2]) << 8 | bytes[off + 3];
  }
  // NUL-terminated string at off, which must end inside [begin, end).
  bool str(uint64_t off, uint64_t end, std::string &out) {
    out.clear();
    for (uint64_t i = off; i < end && i < bytes.size(); ++i) {
      if (bytes[i] == 0) return true;
      out.push_back(static_cast<char>(bytes[i]));
    }
    return false;
  }
};

int fail(std::string &err, const std::string &path, const std::string &why) {
  err = path + ": " + why;
  return -1;
}

}  // namespace

std::optional<uint32_t> Image::symbol(const std::string &name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

int load_image(const std::string &path, Image &out, std::string &err) {
  out = Image{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(err, path, "cannot open");
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  return parse_image(bytes, path, out, err);
}

int parse_image(const std::vector<uint8_t> &bytes, const std::string &path, Image &out,
                std::string &err) {
  out = Image{};
  Reader r{bytes};

  if (!r.fits(0, 52) || r.u8(0) != ELFMAG0 || r.u8(1) != ELFMAG1 || r.u8(2) != ELFMAG2 ||
      r.u8(3) != ELFMAG3)
    return fail(err, path, "not an ELF file");
  if (r.u8(EI_CLASS) != ELFCLASS32 || r.u8(EI_DATA) != ELFDATA2MSB)
    return fail(err, path, "not a 32-bit big-endian ELF file");
  if (r.u16(18) != EM_MIPS) return fail(err, path, "not a MIPS ELF file");
  if (r.u16(16) != ET_EXEC)
    return fail(err, path, "not a linked executable (link it with softcpu_link_image)");

  const uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const uint32_t phentsize = r.u16(42), phnum = r.u16(44);
  const uint32_t shentsize = r.u16(46), shnum = r.u16(48);

  if (phnum != 0 && (phentsize < 32 || !r.fits(phoff, uint64_t(phentsize) * phnum)))
    return fail(err, path, "program headers outside the file");
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + uint64_t(i) * phentsize;
    if (r.u32(ph) != PT_LOAD) continue;
    const uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8);
    const uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20), flags = r.u32(ph + 24);
    if (memsz == 0) continue;
    if (filesz > memsz || !r.fits(offset, filesz))
      return fail(err, path, "segment data outside the file");
    if (vaddr < kFirstMappedAddress || memsz > kImageLimit || vaddr > kImageLimit - memsz)
      return fail(err, path, "segment outside the model's image area");
    Segment seg;
    seg.address = vaddr;
    seg.bytes.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
    seg.bytes.resize(memsz, 0);
    seg.executable = (flags & PF_X) != 0;
    seg.writable = (flags & PF_W) != 0;
    out.segments.push_back(std::move(seg));
  }
  if (out.segments.empty()) return fail(err, path, "no loadable segment");

  if (shnum != 0 && (shentsize < 40 || !r.fits(shoff, uint64_t(shentsize) * shnum)))
    return fail(err, path, "section headers outside the file");
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + uint64_t(i) * shentsize;
    if (r.u32(sh + 4) != SHT_SYMTAB) continue;
    const uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20);
    const uint32_t link = r.u32(sh + 24), entsize = r.u32(sh + 36);
    if (entsize < 16 || !r.fits(sym_off, sym_size) || link >= shnum)
      return fail(err, path, "bad symbol table");
    const uint64_t strsh = shoff + uint64_t(link) * shentsize;
    const uint32_t str_off = r.u32(strsh + 16), str_size = r.u32(strsh + 20);
    if (!r.fits(str_off, str_size)) return fail(err, path, "bad string table");
    for (uint64_t s = sym_off; s + 16 <= uint64_t(sym_off) + sym_size; s += entsize) {
      const uint32_t name = r.u32(s), value = r.u32(s + 4);
      const uint32_t info = r.u8(s + 12), shndx = r.u16(s + 14);
      if (shndx == SHN_UNDEF || name == 0) continue;
      const uint32_t type = ELF32_ST_TYPE(info);
      if (type == STT_SECTION || type == STT_FILE) continue;
      std::string sym;
      if (name >= str_size || !r.str(uint64_t(str_off) + name, uint64_t(str_off) + str_size, sym))
        return fail(err, path, "symbol name outside the string table");
      // A global definition wins over a local one of the same name.
      if (ELF32_ST_BIND(info) != STB_LOCAL || !out.symbols.count(sym)) out.symbols[sym] = value;
    }
  }
  if (!r.ok) return fail(err, path, "truncated file");
  return 0;
}

}  // namespace softcpu
