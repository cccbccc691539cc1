// Static checks of build/obj/hwsync.o with the MIPS binutils: what a linker
// and a reader of the disassembly see, without running anything.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kRoutines = {"nf_unlock", "nf_lock", "nf_tid", "relax"};

/// Runs `command` through the shell and returns its standard output; fails
/// the test (and returns what came) when it exits with a status other than 0.
std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  size_t got = 0;
  while ((got = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), got);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Section {
  std::string index, name, type, flags;
  unsigned long size = 0;
};

struct Symbol {
  std::string name, type, bind, ndx;
  unsigned long value = 0, size = 0;
};

/// One disassembled instruction, as objdump -M no-aliases prints it.
struct Insn {
  std::string routine;  // the symbol it belongs to
  unsigned long offset = 0;
  std::string mnemonic;
  std::vector<std::string> operands;
  std::string text;  // the whole line, for failure messages
};

// readelf -S -W: "  [ 7] .text.nf_unlock   PROGBITS  00000000 000070 000014 00  AX  0   0  4"
std::vector<Section> read_sections(const std::string &out) {
  static const std::regex kRow(
      R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+\s+\d+\s+\d+\s*$)");
  std::vector<Section> sections;
  std::smatch m;
  for (const auto &line : lines_of(out)) {
    if (std::regex_match(line, m, kRow)) {
      sections.push_back({m[1], m[2], m[3], m[5], std::stoul(m[4], nullptr, 16)});
    }
  }
  return sections;
}

// readelf -s -W: "    12: 00000000    20 FUNC    GLOBAL DEFAULT    7 nf_unlock"
std::vector<Symbol> read_symbols(const std::string &out) {
  static const std::regex kRow(
      R"(^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s*(\S*)\s*$)");
  std::vector<Symbol> symbols;
  std::smatch m;
  for (const auto &line : lines_of(out)) {
    if (std::regex_match(line, m, kRow)) {
      symbols.push_back({m[6], m[3], m[4], m[5], std::stoul(m[1], nullptr, 16), std::stoul(m[2])});
    }
  }
  return symbols;
}

std::vector<Insn> read_disassembly(const std::string &out) {
  static const std::regex kSymbolRow(R"(^[0-9a-f]+ <([^>]+)>:$)");
  static const std::regex kInsnRow(R"(^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(\S+)\s*(.*)$)");
  std::vector<Insn> insns;
  std::string routine;
  std::smatch m;
  for (const auto &line : lines_of(out)) {
    if (std::regex_match(line, m, kSymbolRow)) {
      routine = m[1];
    } else if (std::regex_match(line, m, kInsnRow)) {
      Insn insn{routine, std::stoul(m[1], nullptr, 16), m[2], {}, line};
      // Operands up to a branch target's "<sym+off>" annotation.
      std::string ops = m[3].str().substr(0, m[3].str().find(" <"));
      std::istringstream in(ops);
      for (std::string op; std::getline(in, op, ',');) insn.operands.push_back(op);
      insns.push_back(insn);
    }
  }
  return insns;
}

// Instruction classes of MIPS-I, by their no-alias mnemonic.
const std::set<std::string> kBranches = {"beq",    "bne",    "blez", "bgtz", "bltz", "bgez",
                                         "bltzal", "bgezal", "bc0f", "bc0t", "bc1f", "bc1t"};
const std::set<std::string> kJumps = {"j", "jal", "jr", "jalr"};
const std::set<std::string> kCalls = {"jal", "jalr", "bltzal", "bgezal"};
const std::set<std::string> kLoads = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr", "lwc1"};
const std::set<std::string> kStores = {"sb", "sh", "sw", "swl", "swr", "swc1"};
const std::set<std::string> kShifts = {"sll", "srl", "sra", "sllv", "srlv", "srav"};
const std::set<std::string> kMulDiv = {"mult", "multu", "div",  "divu",
                                       "mfhi", "mflo",  "mthi", "mtlo"};
const std::set<std::string> kTraps = {"syscall", "break", "rfe", "mtc0", "mfc0"};
// What a leaf routine may change under the o32 calling convention.
const std::set<std::string> kScratch = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0",
                                        "t1",   "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};

bool is_nop(const Insn &i) {
  return i.mnemonic == "sll" && i.operands == std::vector<std::string>{"zero", "zero", "0x0"};
}

/// The register an instruction writes, or "" when it writes none.
std::string written_register(const Insn &i) {
  if (kBranches.count(i.mnemonic) || kStores.count(i.mnemonic) || i.mnemonic == "j" ||
      i.mnemonic == "jr" || i.operands.empty()) {
    if (i.mnemonic == "bltzal" || i.mnemonic == "bgezal") return "ra";
    return "";
  }
  if (i.mnemonic == "jal") return "ra";
  if (i.mnemonic == "jalr") return i.operands.size() == 1 ? "ra" : i.operands[0];
  if (kMulDiv.count(i.mnemonic) && i.mnemonic.rfind("mf", 0) != 0) return "hi/lo";
  return i.operands[0];
}

class HwsyncObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string obj = HWSYNC_OBJECT;
    sections = read_sections(run(std::string(MIPS_READELF) + " -S -W " + obj));
    symbols = read_symbols(run(std::string(MIPS_READELF) + " -s -W " + obj));
    relocations = run(std::string(MIPS_READELF) + " -r -W " + obj);
    nm = run(std::string(MIPS_NM) + " " + obj);
    nm_undefined = run(std::string(MIPS_NM) + " -u " + obj);
    insns = read_disassembly(run(std::string(MIPS_OBJDUMP) + " -d -z -M no-aliases " + obj));
  }

  static std::vector<Insn> routine(const std::string &name) {
    std::vector<Insn> out;
    for (const auto &i : insns)
      if (i.routine == name) out.push_back(i);
    return out;
  }

  static inline std::vector<Section> sections;
  static inline std::vector<Symbol> symbols;
  static inline std::string relocations, nm, nm_undefined;
  static inline std::vector<Insn> insns;
};

TEST_F(HwsyncObject, EachRoutineHasItsOwnCodeSectionAndNothingElseHoldsBytes) {
  ASSERT_FALSE(sections.empty()) << "readelf printed no sections";
  std::map<std::string, Section> by_name;
  for (const auto &s : sections) by_name[s.name] = s;

  for (const auto &r : kRoutines) {
    const std::string name = ".text." + r;
    ASSERT_TRUE(by_name.count(name)) << "missing section " << name;
    EXPECT_EQ(by_name[name].type, "PROGBITS") << name;
    EXPECT_EQ(by_name[name].flags, "AX") << name;
    EXPECT_GT(by_name[name].size, 0u) << name;
  }
  // Every other section that would be loaded is empty: no code outside the
  // four, no data, no constants, no zero-initialised space. The linker's MIPS
  // bookkeeping (register usage, ABI flags) carries no program bytes.
  const std::set<std::string> ours = {".text.nf_unlock", ".text.nf_lock", ".text.nf_tid",
                                      ".text.relax"};
  for (const auto &s : sections) {
    if (ours.count(s.name) || s.type == "MIPS_REGINFO" || s.type == "MIPS_ABIFLAGS") continue;
    if (s.flags.find('A') != std::string::npos) {
      EXPECT_EQ(s.size, 0u) << "loaded section " << s.name << " holds bytes";
    }
  }
}

TEST_F(HwsyncObject, ExportsExactlyTheFourBareFunctions) {
  // nm lists neither section symbols nor the assembler's local labels, so this
  // is the whole of what the module offers a linker.
  EXPECT_EQ(nm,
            "00000000 T nf_lock\n"
            "00000000 T nf_tid\n"
            "00000000 T nf_unlock\n"
            "00000000 T relax\n");
  EXPECT_EQ(nm_undefined, "") << "the module must need no other module";

  // Each is a function symbol at the start of the section named after it,
  // covering the whole section.
  std::map<std::string, Section> section_by_index;
  for (const auto &s : sections) section_by_index[s.index] = s;
  int functions = 0;
  for (const auto &sym : symbols) {
    if (sym.type == "SECTION" || sym.type == "FILE" || sym.name.empty()) continue;
    ++functions;
    EXPECT_EQ(sym.type, "FUNC") << sym.name;
    EXPECT_EQ(sym.bind, "GLOBAL") << sym.name;
    EXPECT_EQ(sym.value, 0u) << sym.name;
    const Section &home = section_by_index[sym.ndx];
    EXPECT_EQ(home.name, ".text." + sym.name) << sym.name;
    EXPECT_EQ(sym.size, home.size) << sym.name;
  }
  EXPECT_EQ(functions, 4);
}

TEST_F(HwsyncObject, NoRelocationReachesOutsideTheModule) {
  // Any relocation may only name a symbol this module defines (or one of its
  // own sections); the hardware addresses are built from immediates.
  std::set<std::string> defined;
  for (const auto &sym : symbols)
    if (sym.ndx != "UND" && !sym.name.empty()) defined.insert(sym.name);
  static const std::regex kEntry(
      R"(^[0-9a-f]{8}\s+[0-9a-f]{8}\s+R_MIPS_\S+\s+[0-9a-f]+\s+(\S+).*$)");
  std::smatch m;
  for (const auto &line : lines_of(relocations)) {
    if (std::regex_match(line, m, kEntry)) {
      EXPECT_TRUE(defined.count(m[1])) << "relocation against outside name: " << line;
    } else {
      EXPECT_EQ(line.find("R_MIPS_"), std::string::npos) << "unparsed relocation: " << line;
    }
  }
}

TEST_F(HwsyncObject, EachRoutineIsALeafThatChangesOnlyScratchRegisters) {
  for (const auto &r : kRoutines) {
    const auto body = routine(r);
    ASSERT_FALSE(body.empty()) << r << " not disassembled";
    for (const auto &i : body) {
      EXPECT_FALSE(kCalls.count(i.mnemonic)) << r << " calls: " << i.text;
      EXPECT_FALSE(kTraps.count(i.mnemonic)) << r << ": " << i.text;
      // The only way out is the return; a j would leave the routine.
      if (kJumps.count(i.mnemonic)) {
        EXPECT_TRUE(i.mnemonic == "jr" && i.operands == std::vector<std::string>{"ra"})
            << r << ": " << i.text;
      }
      // No stack frame and no saved register: sp, fp, gp and s0..s7 are never
      // named, and ra only by the return.
      for (const auto &op : i.operands) {
        static const std::regex kCalleeSaved(R"((^|\()(sp|s8|fp|gp|s[0-7])(\)|$))");
        EXPECT_FALSE(std::regex_search(op, kCalleeSaved)) << r << ": " << i.text;
      }
      const std::string w = written_register(i);
      EXPECT_TRUE(w.empty() || kScratch.count(w)) << r << " writes " << w << ": " << i.text;
    }
  }
}

TEST_F(HwsyncObject, MakesOnlyItsOneWordAccess) {
  // Per routine, the loads and stores its code holds: exactly one 32-bit
  // access each for the three hardware words, none for nf_tid.
  const std::map<std::string, std::multiset<std::string>> expected = {
      {"nf_unlock", {"sw"}}, {"nf_lock", {"sw"}}, {"nf_tid", {}}, {"relax", {"lw"}}};
  for (const auto &[r, want] : expected) {
    std::multiset<std::string> got;
    for (const auto &i : routine(r))
      if (kLoads.count(i.mnemonic) || kStores.count(i.mnemonic)) got.insert(i.mnemonic);
    EXPECT_EQ(got, want) << r;
  }
}

TEST_F(HwsyncObject, UsesNoShiftMultiplyOrDivide) {
  // The processor has no barrel shifter; sll zero,zero,0 is the nop encoding.
  for (const auto &i : insns) {
    if (kShifts.count(i.mnemonic)) {
      EXPECT_TRUE(is_nop(i)) << i.routine << ": " << i.text;
    }
    EXPECT_FALSE(kMulDiv.count(i.mnemonic)) << i.routine << ": " << i.text;
  }
}

TEST_F(HwsyncObject, InstructionAfterEveryBranchOrJumpIsHarmless) {
  // On this processor the instruction after a branch runs only on the
  // fall-through path, and none runs after a jump; on a core with delay slots
  // it would run anyway. It must then touch no memory, transfer no control
  // and change at most a scratch register.
  int checked = 0;
  for (size_t k = 0; k < insns.size(); ++k) {
    const Insn &i = insns[k];
    if (!kBranches.count(i.mnemonic) && !kJumps.count(i.mnemonic)) continue;
    ASSERT_LT(k + 1, insns.size()) << "nothing after: " << i.text;
    const Insn &next = insns[k + 1];
    ASSERT_EQ(next.routine, i.routine) << "section ends right after: " << i.text;
    ++checked;
    if (is_nop(next)) continue;
    EXPECT_FALSE(kLoads.count(next.mnemonic) || kStores.count(next.mnemonic) ||
                 kBranches.count(next.mnemonic) || kJumps.count(next.mnemonic) ||
                 kTraps.count(next.mnemonic) || kMulDiv.count(next.mnemonic))
        << "after " << i.text << ": " << next.text;
    EXPECT_TRUE(kScratch.count(written_register(next))) << "after " << i.text << ": " << next.text;
  }
  EXPECT_GE(checked, 4) << "every routine ends in a return";
}

}  // namespace
