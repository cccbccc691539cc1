// Static checks of the three shift-routine objects with the MIPS binutils:
// the instructions they contain, their symbols, their sections, and the
// refusal of the source to assemble without a build.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Object {
  const char *name;
  const char *suffix;
  bool has_sll2;  // the _wsll build's table offsets
  bool needs_lrshift;
};

const Object kObjects[] = {
    {"bitstep", "", false, false},
    {"bitstep_wsll", "_wsll", true, true},
    {"bitstep_wsll1", "_wsll1", false, true},
};

std::string object_path(const Object &o) {
  return std::string(BITSTEP_OBJ_DIR) + "/" + o.name + ".o";
}

// Runs a shell command; returns its standard output and exit status.
std::string run(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

struct Insn {
  std::string address, word, mnemonic, operands;
};

// The objdump disassembly without aliases, so every mnemonic is the real
// instruction (nop shows as "sll zero,zero,0x0" and is told by its word).
std::vector<Insn> disassemble(const Object &o) {
  std::vector<Insn> out;
  std::istringstream in(run(std::string(MIPS_OBJDUMP) + " -d -M no-aliases " + object_path(o)));
  for (std::string line; std::getline(in, line);) {
    // "  4c:\t0144382b \tsltu\ta3,t2,a0"
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find(">:") != std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 2));
    Insn i;
    i.address = line.substr(0, colon);
    fields >> i.word >> i.mnemonic >> i.operands;
    if (i.word.size() == 8) out.push_back(i);
  }
  return out;
}

bool is_nop(const Insn &i) {
  return i.word == "00000000";
}

std::vector<std::string> registers_of(const std::string &operands) {
  std::vector<std::string> regs;
  std::string cur;
  for (char c : operands + ",") {
    if (c == ',' || c == '(' || c == ')') {
      if (!cur.empty()) regs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return regs;
}

class ObjectTest : public ::testing::TestWithParam<Object> {
 protected:
  void SetUp() override { ASSERT_EQ(access(object_path(GetParam()).c_str(), R_OK), 0); }
};

TEST_P(ObjectTest, IsElf32BigEndianMipsIO32Relocatable) {
  const std::string h = run(std::string(MIPS_READELF) + " -h " + object_path(GetParam()));
  for (const char *want :
       {"ELF32", "big endian", "REL (Relocatable file)", "MIPS R3000", "mips1", "o32"})
    EXPECT_NE(h.find(want), std::string::npos) << "missing \"" << want << "\" in\n" << h;
  EXPECT_EQ(h.find("cpic"), std::string::npos) << "position-independent calls:\n" << h;
}

// Only additions, subtraction, OR, comparisons, branches, jumps, word loads
// and stores, and in the _wsll build the one shift, sll by 2.
TEST_P(ObjectTest, UsesOnlyAllowedInstructions) {
  // objdump names subu from $zero "negu" even without aliases.
  const std::set<std::string> allowed = {"addu", "addiu", "subu", "negu", "or",   "slt",
                                         "sltu", "slti",  "beq",  "bne",  "bltz", "bgez",
                                         "jal",  "jr",    "lw",   "sw"};
  const std::vector<Insn> code = disassemble(GetParam());
  ASSERT_GT(code.size(), 50u);
  int sll2 = 0;
  for (const Insn &i : code) {
    if (is_nop(i)) continue;
    if (i.mnemonic == "sll" && GetParam().has_sll2 && i.operands.size() > 4 &&
        i.operands.substr(i.operands.size() - 4) == ",0x2") {
      ++sll2;
      continue;
    }
    EXPECT_TRUE(allowed.count(i.mnemonic))
        << GetParam().name << ".o at " << i.address << ": " << i.mnemonic << " " << i.operands;
  }
  // The _wsll build really uses its shift, for both passes' offsets.
  EXPECT_EQ(sll2, GetParam().has_sll2 ? 2 : 0);
}

// Safe on a standard MIPS-I core too: a nop after every branch and jump (a
// delay slot there), and no register used right after the load that
// fills it (the load delay).
TEST_P(ObjectTest, RunsOnCoresWithDelaySlots) {
  const std::set<std::string> transfers = {"beq", "bne", "bltz", "bgez", "jal", "jr"};
  const std::vector<Insn> code = disassemble(GetParam());
  for (size_t k = 0; k + 1 < code.size(); ++k) {
    const Insn &i = code[k], &next = code[k + 1];
    if (transfers.count(i.mnemonic)) {
      EXPECT_TRUE(is_nop(next)) << GetParam().name << ".o at " << i.address << ": " << i.mnemonic
                                << " is followed by " << next.mnemonic << " " << next.operands;
    }
    if (i.mnemonic == "lw" && !is_nop(next)) {  // lw rt,offset(base)
      const std::string loaded = registers_of(i.operands).front();
      for (const std::string &r : registers_of(next.operands)) {
        EXPECT_NE(r, loaded) << GetParam().name << ".o at " << next.address << ": " << next.mnemonic
                             << " " << next.operands << " uses " << loaded << " loaded just before";
      }
    }
    if (k + 2 == code.size()) {
      EXPECT_TRUE(is_nop(next));  // the last word sits behind the last jr
    }
  }
}

TEST_P(ObjectTest, ExportsItsFourRoutinesAndNeedsOnlyLrshift) {
  const Object &o = GetParam();
  std::set<std::string> defined;
  std::istringstream in(run(std::string(MIPS_NM) + " -g --defined-only " + object_path(o)));
  for (std::string addr, type, name; in >> addr >> type >> name;) {
    EXPECT_EQ(type, "T") << name;  // global, in .text
    defined.insert(name);
  }
  const std::string s = o.suffix;
  EXPECT_EQ(defined,
            (std::set<std::string>{"lshift" + s, "div_rshift" + s, "lrshift" + s, "arshift" + s}));
  std::istringstream und(run(std::string(MIPS_NM) + " -u " + object_path(o)));
  std::vector<std::string> undefined;
  for (std::string type, name; und >> type >> name;) undefined.push_back(name);
  EXPECT_EQ(undefined,
            o.needs_lrshift ? std::vector<std::string>{"lrshift"} : std::vector<std::string>{});
}

// Code and nothing else: .data and .bss are empty, no other section with
// contents is loaded.
TEST_P(ObjectTest, HoldsNoData) {
  std::istringstream in(run(std::string(MIPS_READELF) + " -S -W " + object_path(GetParam())));
  bool saw_text = false;
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find("] ");
    if (open == std::string::npos || line.find("[Nr]") != std::string::npos) continue;
    std::istringstream f(line.substr(open + 2));
    std::string name, type, addr, off, size, es, flags;
    f >> name >> type >> addr >> off >> size >> es >> flags;
    if (name == ".text") {
      saw_text = true;
      continue;
    }
    const bool loaded = flags.find('A') != std::string::npos;
    const bool metadata = type == "MIPS_REGINFO" || type == "MIPS_ABIFLAGS";
    if (loaded && !metadata) {
      EXPECT_EQ(std::stoul(size, nullptr, 16), 0u) << GetParam().name << ".o: " << line;
    }
  }
  EXPECT_TRUE(saw_text);
}

void PrintTo(const Object &o, std::ostream *os) {
  *os << o.name << ".o";
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, ObjectTest, ::testing::ValuesIn(kObjects),
                         [](const ::testing::TestParamInfo<Object> &info) {
                           return std::string(info.param.name);
                         });

// The one source refuses to assemble unless a build is chosen.
TEST(BitstepSource, RefusesToAssembleWithoutABuild) {
  const std::string out = "/tmp/bitstep_refusal_" + std::to_string(getpid()) + ".o";
  for (const std::string &defsym : {std::string(), std::string(" --defsym .Lbitstep_build=4")}) {
    int status = 0;
    const std::string msg = run(std::string(MIPS_AS) + " " + MIPS_ASFLAGS + defsym + " -o " + out +
                                    " " + BITSTEP_SOURCE + " 2>&1",
                                &status);
    EXPECT_NE(status, 0) << "assembled with \"" << defsym << "\"";
    EXPECT_NE(msg.find("Lbitstep_build"), std::string::npos) << msg;
  }
  unlink(out.c_str());
}

}  // namespace
