// Reader of the linked soft-processor executables: ELF32, big-endian, MIPS.
//
// Only what the model needs is read: the program headers of the PT_LOAD
// segments and the defined symbols of .symtab.  Every field is read through
// a bounds-checked big-endian getter, so a short or inconsistent file takes
// one error path and never a stray read.  The file is hostile: its size is
// bounded before it is read, segments are checked against each other
// before any of their memory is taken, and each byte of the symbol names
// is looked at a bounded number of times.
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
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/bytes/be.hpp"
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
    return load_be16(&bytes[off]);
  }
  uint32_t u32(uint64_t off) {
    if (!fits(off, 4)) return ok = false, 0;
    return load_be32(&bytes[off]);
  }
};

int fail(std::string &err, const std::string &path, const std::string &why) {
  err = path + ": " + why;
  return -1;
}

std::string hex32(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A PT_LOAD header, checked on its own, before its memory is taken.
struct LoadHeader {
  uint32_t vaddr, memsz, offset, filesz, flags;
};

// Module marks that softcpu_link_image puts in front of each object's code.
constexpr char kModuleMark[] = "__softcpu_module.";
constexpr char kModulesEnd[] = "__softcpu_modules_end";

// The modules from the marks among `symbols`: "__softcpu_module.<i>.<name>"
// starts one, the next mark or the end mark ends it.
std::vector<Module> modules_from_marks(const std::map<std::string, uint32_t> &symbols) {
  std::vector<Module> modules;
  const std::string prefix = kModuleMark;
  for (auto it = symbols.lower_bound(prefix);
       it != symbols.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    // Past the prefix: the index (kept only to make each mark unique), '.', the name.
    const size_t dot = it->first.find('.', prefix.size());
    const std::string name =
        dot == std::string::npos ? it->first.substr(prefix.size()) : it->first.substr(dot + 1);
    modules.push_back({name, it->second, 0});
  }
  if (modules.empty()) return modules;
  std::stable_sort(modules.begin(), modules.end(),
                   [](const Module &a, const Module &b) { return a.begin < b.begin; });
  const auto end = symbols.find(kModulesEnd);
  for (size_t i = 0; i < modules.size(); ++i) {
    if (i + 1 < modules.size())
      modules[i].end = modules[i + 1].begin;
    else
      modules[i].end =
          end != symbols.end() && end->second >= modules[i].begin ? end->second : kImageLimit;
  }
  return modules;
}

}  // namespace

std::optional<uint32_t> Image::symbol(const std::string &name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

const Module *Image::module_at(uint32_t address) const {
  // The last module that begins at or below the address, if it reaches it.
  auto it = std::upper_bound(modules.begin(), modules.end(), address,
                             [](uint32_t a, const Module &m) { return a < m.begin; });
  if (it == modules.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

int load_image(const std::string &path, Image &out, std::string &err) {
  out = Image{};
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every other file that is not a regular one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(err, path, std::string("cannot open: ") + strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(err, path, "not a regular file");
  }
  if (uint64_t(st.st_size) > kMaxImageFileBytes) {
    close(fd);
    return fail(err, path,
                "larger than " + std::to_string(kMaxImageFileBytes >> 20) +
                    " MiB, more than an image of the model can be");
  }
  // Read what fstat saw and no more, so a file that grows meanwhile cannot
  // take more memory; one that shrinks reads short and is found truncated.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return fail(err, path, std::string("cannot read: ") + strerror(e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  bytes.resize(got);
  return parse_image(bytes, path, out, err);
}

namespace {

int parse_into(const std::vector<uint8_t> &bytes, const std::string &path, Image &out,
               std::string &err) {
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

  // Segments: every header checked, then all of them against each other,
  // and only then their memory taken.  Disjoint segments inside the image
  // area together take at most kImageLimit bytes.
  if (phnum != 0 && (phentsize < 32 || !r.fits(phoff, uint64_t(phentsize) * phnum)))
    return fail(err, path, "program headers outside the file");
  std::vector<LoadHeader> loads;
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + uint64_t(i) * phentsize;
    if (r.u32(ph) != PT_LOAD) continue;
    const LoadHeader h{r.u32(ph + 8), r.u32(ph + 20), r.u32(ph + 4), r.u32(ph + 16),
                       r.u32(ph + 24)};
    if (h.memsz == 0) continue;
    if (h.filesz > h.memsz || !r.fits(h.offset, h.filesz))
      return fail(err, path, "segment data outside the file");
    if (h.vaddr < kFirstMappedAddress || h.memsz > kImageLimit || h.vaddr > kImageLimit - h.memsz)
      return fail(err, path, "segment outside the model's image area");
    loads.push_back(h);
  }
  if (loads.empty()) return fail(err, path, "no loadable segment");
  std::sort(loads.begin(), loads.end(),
            [](const LoadHeader &a, const LoadHeader &b) { return a.vaddr < b.vaddr; });
  for (size_t i = 1; i < loads.size(); ++i)
    if (loads[i].vaddr < loads[i - 1].vaddr + loads[i - 1].memsz)
      return fail(err, path, "segments overlap at " + hex32(loads[i].vaddr));
  for (const LoadHeader &h : loads) {
    Segment seg;
    seg.address = h.vaddr;
    seg.bytes.assign(bytes.begin() + h.offset, bytes.begin() + h.offset + h.filesz);
    seg.bytes.resize(h.memsz, 0);
    seg.executable = (h.flags & PF_X) != 0;
    seg.writable = (h.flags & PF_W) != 0;
    out.segments.push_back(std::move(seg));
  }

  // Symbols: the one symbol table, read once.
  if (shnum != 0 && (shentsize < 40 || !r.fits(shoff, uint64_t(shentsize) * shnum)))
    return fail(err, path, "section headers outside the file");
  uint64_t symtab = 0;
  bool have_symtab = false;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + uint64_t(i) * shentsize;
    if (r.u32(sh + 4) != SHT_SYMTAB) continue;
    if (have_symtab) return fail(err, path, "more than one symbol table");
    have_symtab = true;
    symtab = sh;
  }
  if (have_symtab) {
    const uint32_t sym_off = r.u32(symtab + 16), sym_size = r.u32(symtab + 20);
    const uint32_t link = r.u32(symtab + 24), entsize = r.u32(symtab + 36);
    if (entsize < 16 || !r.fits(sym_off, sym_size) || link >= shnum)
      return fail(err, path, "bad symbol table");
    if (sym_size / entsize > kMaxSymbols)
      return fail(err, path, "more than " + std::to_string(kMaxSymbols) + " symbols");
    const uint64_t strsh = shoff + uint64_t(link) * shentsize;
    const uint32_t str_off = r.u32(strsh + 16), str_size = r.u32(strsh + 20);
    if (r.u32(strsh + 4) != SHT_STRTAB || !r.fits(str_off, str_size))
      return fail(err, path, "bad string table");
    const uint8_t *strings = bytes.data() + str_off;
    uint64_t name_bytes = 0;  // every byte of every name read, repeats included
    for (uint64_t s = sym_off; s + 16 <= uint64_t(sym_off) + sym_size; s += entsize) {
      const uint32_t name = r.u32(s), value = r.u32(s + 4);
      const uint32_t info = r.u8(s + 12), shndx = r.u16(s + 14);
      if (shndx == SHN_UNDEF || name == 0) continue;
      const uint32_t type = ELF32_ST_TYPE(info);
      if (type == STT_SECTION || type == STT_FILE) continue;
      if (name >= str_size) return fail(err, path, "symbol name outside the string table");
      // Look no further than the name budget allows, so that the total
      // work stays within kMaxSymbolNameBytes.
      const uint64_t room =
          std::min<uint64_t>(str_size - name, kMaxSymbolNameBytes - name_bytes + 1);
      const void *nul = memchr(strings + name, 0, room);
      if (nul == nullptr) {
        if (room == str_size - name) return fail(err, path, "symbol name outside the string table");
        return fail(err, path,
                    "symbol names longer than " + std::to_string(kMaxSymbolNameBytes >> 20) +
                        " MiB in all");
      }
      const size_t len = static_cast<const uint8_t *>(nul) - (strings + name);
      name_bytes += len + 1;
      if (name_bytes > kMaxSymbolNameBytes)
        return fail(err, path,
                    "symbol names longer than " + std::to_string(kMaxSymbolNameBytes >> 20) +
                        " MiB in all");
      if (len == 0) continue;
      std::string sym(reinterpret_cast<const char *>(strings + name), len);
      // A global definition wins over a local one of the same name.
      if (ELF32_ST_BIND(info) != STB_LOCAL)
        out.symbols[std::move(sym)] = value;
      else
        out.symbols.emplace(std::move(sym), value);
    }
  }
  if (!r.ok) return fail(err, path, "truncated file");
  out.modules = modules_from_marks(out.symbols);
  return 0;
}

}  // namespace

int parse_image(const std::vector<uint8_t> &bytes, const std::string &path, Image &out,
                std::string &err) {
  // Built aside, so a refused file leaves `out` empty.
  Image image;
  out = Image{};
  if (parse_into(bytes, path, image, err) != 0) return -1;
  out = std::move(image);
  return 0;
}

}  // namespace softcpu
