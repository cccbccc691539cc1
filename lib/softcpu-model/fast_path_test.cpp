// run()'s predecoded path against step(), the model's reference: the same
// machine run both ways must end in the same state, word for word.
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/softcpu.hpp"

namespace {

using namespace softcpu;

// Everything a caller can see of a machine after a call.
struct Outcome {
  CallResult result;
  uint32_t pc = 0;
  std::vector<uint32_t> regs;  // 0..31, HI, LO
  std::vector<MemAccess> accesses;
  std::vector<uint32_t> words;  // the memory a test looks at
};

std::string describe(const CallResult &r) {
  char head[96];
  snprintf(head, sizeof head, "state %d, v0 0x%08x, %llu instructions, ", int(r.state), r.value,
           static_cast<unsigned long long>(r.instructions));
  return head + (r.error.empty() ? std::string("no error") : r.error);
}

// Compares two outcomes field by field; `what` names the case.
void expect_same(const Outcome &fast, const Outcome &step, const std::string &what) {
  ASSERT_EQ(fast.result.state, step.result.state)
      << what << "\n fast: " << describe(fast.result) << "\n step: " << describe(step.result);
  EXPECT_EQ(fast.result.error, step.result.error) << what;
  EXPECT_EQ(fast.result.instructions, step.result.instructions) << what;
  EXPECT_EQ(fast.result.value, step.result.value) << what;
  EXPECT_EQ(fast.result.refused_sll2, step.result.refused_sll2) << what;
  EXPECT_EQ(fast.pc, step.pc) << what;
  for (size_t r = 0; r < fast.regs.size(); ++r)
    EXPECT_EQ(fast.regs[r], step.regs[r]) << what << ": register " << reg_name(int(r));
  ASSERT_EQ(fast.result.changed.size(), step.result.changed.size()) << what;
  for (size_t i = 0; i < fast.result.changed.size(); ++i) {
    EXPECT_EQ(fast.result.changed[i].reg, step.result.changed[i].reg) << what;
    EXPECT_EQ(fast.result.changed[i].before, step.result.changed[i].before) << what;
  }
  ASSERT_EQ(fast.accesses.size(), step.accesses.size()) << what;
  for (size_t i = 0; i < fast.accesses.size(); ++i) {
    const MemAccess &a = fast.accesses[i], &b = step.accesses[i];
    EXPECT_TRUE(a.thread == b.thread && a.pc == b.pc && a.address == b.address &&
                a.width == b.width && a.kind == b.kind && a.value == b.value)
        << what << ": access " << i << " at 0x" << std::hex << a.pc << " / 0x" << b.pc << ", 0x"
        << a.address << " / 0x" << b.address << ", value 0x" << a.value << " / 0x" << b.value;
  }
  EXPECT_EQ(fast.words, step.words) << what << ": memory differs";
}

// --- random programs -----------------------------------------------------------

constexpr uint32_t kCode = 0x1000;      // the program
constexpr uint32_t kReadOnly = 0x3000;  // a read-only data segment
constexpr uint32_t kData = 0x8000;      // plain RAM
constexpr uint32_t kLockId = 0x77;      // held by thread 1 while thread 0 runs

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}

// Programs of random words drawn from the shapes that matter to the two
// paths: every integer operation, compare-and-branch pairs, branches near
// and far, loads and stores of every width at RAM, code, read-only memory,
// the hardware words and unmapped addresses, stores into the program
// itself, jumps through registers, the refused and the unknown words.
struct ProgramMaker {
  std::mt19937 rng;
  explicit ProgramMaker(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
  // Registers 1..15 mostly, so values meet; 0 and the rest sometimes.
  uint32_t reg() {
    const uint32_t r = below(20);
    return r < 16 ? r : r == 16 ? 0 : 16 + below(16);
  }
  // Base registers: s0 = data, s1 = code, s2 = read-only, s3 = lock word,
  // s4 = delay word, s5 = unlock word, sp, or any.
  uint32_t base() {
    const uint32_t bases[] = {kS0, kS0, kS0 + 1, kS0 + 2, kS0 + 3, kS0 + 4, kS0 + 5, kSp, kSp};
    return below(10) == 0 ? reg() : bases[below(9)];
  }
  uint32_t offset() {
    const uint32_t pick = below(8);
    if (pick == 0) return uint32_t(rng());  // anywhere at all
    return uint32_t(int32_t(below(24)) - 12) * (below(6) == 0 ? 1 : 4);
  }

  std::vector<uint32_t> program(uint32_t words) {
    std::vector<uint32_t> code;
    while (code.size() + 2 < words) {
      const uint32_t here = uint32_t(code.size());
      const auto branch_offset = [&] {
        // Mostly within the program, sometimes outside every code word.
        if (below(12) == 0) return uint32_t(rng());
        return uint32_t(int32_t(below(words)) - int32_t(here) - 1);
      };
      switch (below(22)) {
        case 0:
        case 1:
        case 2: {  // register operations, trapping ones included
          const uint32_t functs[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                                     0x27, 0x2A, 0x2B, 0x10, 0x11, 0x12, 0x13};
          code.push_back(
              r_type(reg(), reg(), reg(), below(8) == 0 ? below(32) : 0, functs[below(14)]));
          break;
        }
        case 3:
        case 4: {  // immediate operations
          const uint32_t ops[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
          const uint32_t op = ops[below(8)];
          code.push_back(i_type(op, op == 0x0F && below(4) ? 0 : reg(), reg(), rng()));
          break;
        }
        case 5:
        case 6: {  // a comparison and the branch on it (fused by run())
          const uint32_t t = 1 + below(15);
          const uint32_t cmp = below(2) ? r_type(reg(), reg(), t, 0, below(2) ? 0x2A : 0x2B)
                                        : i_type(below(2) ? 0x0A : 0x0B, reg(), t, rng());
          code.push_back(cmp);
          code.push_back(i_type(below(2) ? 0x04 : 0x05, below(5) ? t : reg(), below(5) ? 0 : t,
                                branch_offset() - 1));
          break;
        }
        case 7:
        case 8: {  // branches
          const uint32_t kinds[] = {0x04, 0x05, 0x06, 0x07};
          const uint32_t op = kinds[below(4)];
          code.push_back(i_type(op, reg(), op >= 0x06 && below(6) ? 0 : reg(), branch_offset()));
          break;
        }
        case 9: {  // bltz, bgez, bltzal, bgezal and an unknown REGIMM code
          const uint32_t rts[] = {0x00, 0x01, 0x10, 0x11, 0x03};
          code.push_back(i_type(0x01, reg(), rts[below(5)], branch_offset()));
          break;
        }
        case 10: {  // j, jal into the program or far away
          const uint32_t target = below(8) ? kCode + 4 * below(words) : rng();
          code.push_back((below(2) ? 0x02u : 0x03u) << 26 | (target >> 2 & 0x03FFFFFF));
          break;
        }
        case 11: {  // jr, jalr: to the return address, into the code, anywhere
          const uint32_t to = below(3) == 0 ? uint32_t(kRa) : reg();
          code.push_back(below(2) ? r_type(to, 0, 0, 0, 0x08) : r_type(to, 0, reg(), 0, 0x09));
          break;
        }
        case 12:
        case 13:
        case 14: {  // loads
          const uint32_t ops[] = {0x20, 0x21, 0x23, 0x24, 0x25, 0x22, 0x26};
          code.push_back(i_type(ops[below(below(6) ? 5 : 7)], base(), reg(), offset()));
          break;
        }
        case 15:
        case 16:
        case 17: {  // stores, into the program too
          const uint32_t ops[] = {0x28, 0x29, 0x2B, 0x2B, 0x2A, 0x2E};
          code.push_back(i_type(ops[below(below(6) ? 4 : 6)], base(), reg(), offset()));
          break;
        }
        case 18: {  // sll by 2 (the allowance), other shifts, multiply/divide
          const uint32_t words[] = {
              r_type(0, reg(), reg(), 2, 0x00),
              r_type(0, reg(), reg(), 2, 0x00),
              r_type(0, reg(), reg(), 1 + below(31), 0x00),
              r_type(below(2) ? 0 : reg(), reg(), reg(), below(4), 0x02 + below(6)),
              r_type(reg(), reg(), 0, 0, 0x18 + below(4)),
              0};
          code.push_back(words[below(6)]);
          break;
        }
        case 19:
          code.push_back(below(2) ? r_type(0, 0, 0, 0, 0x0C + below(2))
                                  : rng());  // syscall, break, junk
          break;
        case 20: {  // the hardware words as the primitives use them; a1 holds thread 1's lock
          const uint32_t hw[] = {i_type(0x23, kS0 + 4, reg(), 0), i_type(0x2B, kS0 + 3, kA1, 0),
                                 i_type(0x2B, kS0 + 5, kA1, 0),   i_type(0x2B, kS0 + 3, reg(), 0),
                                 i_type(0x2B, kS0 + 5, reg(), 0), i_type(0x2B, kS0 + 4, reg(), 0)};
          code.push_back(hw[below(6)]);
          break;
        }
        default:
          code.push_back(0);  // nop
          break;
      }
    }
    code.push_back(r_type(kRa, 0, 0, 0, 0x08));  // jr ra
    code.push_back(0);
    return code;
  }
};

std::vector<uint8_t> bytes_of(const std::vector<uint32_t> &words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
  return out;
}

// Thread 1's routine, after the program: take lock a0 and return.
const std::vector<uint32_t> kTakeLock = {i_type(0x0F, 0, kT0, 0x2000), i_type(0x0D, kT0, kT0, 4),
                                         i_type(0x2B, kT0, kA0, 0), r_type(kRa, 0, 0, 0, 0x08)};

Outcome run_program(const Image &image, uint32_t entry, uint32_t lock_routine, bool fast,
                    Rules rules, uint64_t limit, std::mt19937 &rng_for_regs) {
  Machine m(image);
  m.set_fast_path(fast);
  const int t = m.add_thread(0xABCD0000);
  const int other = m.add_thread(1);
  std::mt19937 rng = rng_for_regs;  // the same registers on both paths
  for (int r = 1; r < 32; ++r) {
    const uint32_t picks[] = {uint32_t(rng()),
                              uint32_t(rng()) & 0xFF,
                              0x7FFFFFFF,
                              0x80000000,
                              0xFFFFFFFF,
                              kLockId,
                              kCode + 4 * (uint32_t(rng()) % 32),
                              1};
    m.set_reg(t, r, picks[rng() % 8]);
  }
  const uint32_t bases[] = {kData, kCode, kReadOnly, kLockWord, kDelayWord, kUnlockWord};
  for (int i = 0; i < 6; ++i) m.set_reg(t, kS0 + i, bases[i] + (rng() % 4 == 0 ? rng() % 4 : 0));
  m.set_reg(t, kA1, kLockId);
  m.set_delay_word(uint32_t(rng()));
  std::string err;
  EXPECT_EQ(m.start_call_at(other, lock_routine, {kLockId}, m.stack_top(other), {}, err), 0) << err;
  EXPECT_EQ(m.run(other).state, State::kReturned);
  EXPECT_EQ(m.start_call_at(t, entry, {}, m.stack_top(t) - 64, rules, err), 0) << err;
  Outcome o;
  o.result = m.run(t, limit);
  o.pc = m.pc(t);
  for (int r = 0; r < 34; ++r) o.regs.push_back(m.reg(t, r));
  o.accesses = m.accesses();
  for (uint32_t a = kCode; a < kCode + 0x400; a += 4)
    o.words.push_back(0), m.read_word(a, o.words.back());
  for (uint32_t a = kData - 0x100; a < kData + 0x100; a += 4)
    o.words.push_back(0), m.read_word(a, o.words.back());
  for (uint32_t a = m.stack_top(t) - 0x200; a < m.stack_top(t); a += 4)
    o.words.push_back(0), m.read_word(a, o.words.back());
  o.words.push_back(m.lock_holder(kLockId).value_or(-1));
  return o;
}

TEST(FastPath, RandomProgramsEndAsOnStep) {
  ProgramMaker maker(20261226);
  std::vector<std::string> endings;  // each call's error after "thread 0 at PC: ", or "returned"
  for (int i = 0; i < 4000; ++i) {
    const uint32_t words = 8 + maker.below(56);
    std::vector<uint32_t> code = maker.program(words);
    const uint32_t lock_routine = kCode + 4 * uint32_t(code.size());
    code.insert(code.end(), kTakeLock.begin(), kTakeLock.end());
    Image image;
    Segment text;
    text.address = kCode;
    text.bytes = bytes_of(code);
    text.executable = true;
    text.writable = maker.below(3) == 0;  // then the program may rewrite itself
    Segment rodata;
    rodata.address = kReadOnly;
    rodata.bytes = bytes_of({0x01020304, 0x80FF7F00, 0xDEADBEEF, 0});
    image.segments = {text, rodata};
    const Rules rules{maker.below(2) == 0};
    const uint64_t limit = maker.below(4) == 0 ? 1 + maker.below(40) : 1 + maker.below(3000);
    std::mt19937 regs(uint32_t(maker.rng()));
    const Outcome fast = run_program(image, kCode, lock_routine, true, rules, limit, regs);
    const Outcome step = run_program(image, kCode, lock_routine, false, rules, limit, regs);
    char what[64];
    snprintf(what, sizeof what, "program %d (%u words, limit %llu)", i, words,
             static_cast<unsigned long long>(limit));
    expect_same(fast, step, what);
    if (::testing::Test::HasFailure()) {
      for (size_t w = 0; w < code.size(); ++w)
        printf("  0x%08x: 0x%08x\n", kCode + 4 * unsigned(w), code[w]);
      return;
    }
    const std::string &e = fast.result.error;
    endings.push_back(e.empty() ? "returned" : e.substr(e.find(": ") + 2));
  }
  // The programs reached every kind of ending, so the paths were compared
  // at each of them.
  for (const char *ending :
       {"returned", "instruction limit reached ", "instruction fetch outside the image's code",
        "unknown instruction ", "misaligned ", "load from unmapped address ",
        "store to read-only image memory at ", "waits for hardware lock ", "integer overflow trap ",
        "shift instruction not allowed in this build: sll by ",
        "multiply/divide instruction not allowed: mult", "store to the read-only delay word",
        "syscall", "break"})
    EXPECT_TRUE(std::any_of(endings.begin(), endings.end(),
                            [&](const std::string &e) { return e.rfind(ending, 0) == 0; }))
        << "no program ended in '" << ending << "'";
}

// --- the fixture's fault points, reached after a run of ordinary code ----------

class FastPathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(load_image(FIXTURE_IMAGE, image_, err), 0) << err;
  }
  Outcome call(bool fast, const char *routine, uint32_t a0, uint32_t a1, Rules rules = {},
               uint64_t limit = 200'000'000) {
    Machine m(image_);
    m.set_fast_path(fast);
    const int t = m.add_thread(0);
    std::string err;
    EXPECT_EQ(m.start_call(t, "warm_call", {a0, a1, image_.symbol(routine).value_or(0)},
                           m.stack_top(t), rules, err),
              0)
        << err;
    Outcome o;
    o.result = m.run(t, limit);
    o.pc = m.pc(t);
    for (int r = 0; r < 34; ++r) o.regs.push_back(m.reg(t, r));
    o.accesses = m.accesses();
    return o;
  }
  Image image_;
};

// Every kind of fault, each after 37 instructions of the warm-up loop:
// the fast path hands the faulting word to step(), whose text it is.
TEST_F(FastPathFixture, EveryFaultReadsAsOnStep) {
  const struct {
    const char *routine;
    uint32_t a0, a1;
    bool allow_sll2;
    const char *error;
  } cases[] = {
      {"load_word", 0x00000000, 0, false, "load from unmapped address 0x00000000"},
      {"load_word", 0x00002002, 0, false, "misaligned 4-byte load from 0x00002002"},
      {"load_word", kLockWord, 0, false, "load from the write-only hardware word 0x20000004"},
      {"load_byte", kDelayWord, 0, false, "non-word load from the delay word"},
      {"store_word", kDelayWord, 1, false, "store to the read-only delay word"},
      {"store_byte", kLockWord, 1, false, "non-word store to the hardware word 0x20000004"},
      {"store_word", 0x00001000, 1, false, "store to read-only image memory at 0x00001000"},
      {"store_word", kRamSize, 1, false, "store to unmapped address 0x01000000"},
      {"store_word", 0x8002, 1, false, "misaligned 4-byte store to 0x00008002"},
      {"jump_to", 0x00800000, 0, false, "instruction fetch outside the image's code"},
      {"jump_to", 0x00001002, 0, false, "instruction fetch outside the image's code"},
      {"f_add", 0x7FFFFFFF, 1, false, "integer overflow trap (add)"},
      {"f_sub", 0x80000000, 1, false, "integer overflow trap (sub)"},
      {"f_addi", 0x7FFFFFFF, 0, false, "integer overflow trap (addi)"},
      {"f_mult", 3, 5, true, "multiply/divide instruction not allowed: mult"},
      {"f_divu", 3, 5, false, "multiply/divide instruction not allowed: divu"},
      {"f_srl", 3, 5, true, "shift instruction not allowed in this build: srl"},
      {"f_srav", 3, 5, true, "shift instruction not allowed in this build: srav"},
      {"f_sll3", 3, 5, true, "shift instruction not allowed in this build: sll by 3"},
      {"f_sll2", 3, 5, false, "shift instruction not allowed in this build: sll by 2"},
      {"f_cop0", 3, 5, true, "unknown instruction 0x42000018"},
      {"f_reserved", 3, 5, false, "unknown instruction 0xfc000000"},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.routine) + " after the warm-up";
    const Outcome fast = call(true, c.routine, c.a0, c.a1, Rules{c.allow_sll2});
    const Outcome step = call(false, c.routine, c.a0, c.a1, Rules{c.allow_sll2});
    EXPECT_EQ(fast.result.state, State::kFaulted) << what;
    EXPECT_NE(fast.result.error.find(c.error), std::string::npos)
        << what << ": " << fast.result.error;
    EXPECT_GT(fast.result.instructions, 36u) << what;
    expect_same(fast, step, what);
  }
  // And the ones that return: the allowed sll by 2, a store and a load.
  for (const char *routine : {"f_sll2", "store_word", "f_lwl", "f_swr"}) {
    const Outcome fast = call(true, routine, 0x8000, 0x1234, Rules{true});
    EXPECT_EQ(fast.result.state, State::kReturned) << routine << ": " << fast.result.error;
    expect_same(fast, call(false, routine, 0x8000, 0x1234, Rules{true}), routine);
  }
}

// The limit stops the call at the same instruction whatever it is: inside
// the warm-up loop's fused comparison and branch, at the jump out of it.
TEST_F(FastPathFixture, EveryLimitStopsAtTheSameInstruction) {
  const uint64_t total = call(false, "f_hilo", 1, 2).result.instructions;
  ASSERT_GT(total, 40u);
  for (uint64_t limit = 1; limit <= total + 2; ++limit) {
    const Outcome fast = call(true, "f_hilo", 1, 2, {}, limit);
    const Outcome step = call(false, "f_hilo", 1, 2, {}, limit);
    const std::string what = "limit " + std::to_string(limit);
    expect_same(fast, step, what);
    if (fast.result.state == State::kFaulted) {
      EXPECT_EQ(fast.result.instructions, limit) << what;
    }
  }
  EXPECT_EQ(call(true, "f_hilo", 1, 2, {}, total).result.state, State::kReturned);
  EXPECT_EQ(call(true, "f_hilo", 1, 2, {}, total - 1).result.state, State::kFaulted);
}

// Code changed under the decoded words runs as it now reads: a word that
// has run once is rewritten by the program itself (a writable code
// segment) and runs again, and write_word() changes one between calls.
TEST(FastPath, ChangedCodeRunsAsItNowReads) {
  const std::vector<uint32_t> code = {
      i_type(0x09, 0, kV0, 0),             // 0x1000: v0 = 0
      i_type(0x09, kV0, kV0, 1),           // 0x1004: v0 += 1, rewritten to v0 += 100
      i_type(0x2B, kS0 + 1, kT0, 4),       // 0x1008: sw t0, 4(s1): word 0x1004 = t0
      i_type(0x09, kT1, kT1, 0xFFFF),      // 0x100c: t1 -= 1
      i_type(0x07, kT1, 0, 0xFFFC),        // 0x1010: bgtz t1 -> 0x1004
      r_type(kRa, 0, 0, 0, 0x08),     0};  // jr ra; nop
  Image image;
  Segment text;
  text.address = kCode;
  text.bytes = bytes_of(code);
  text.executable = true;
  text.writable = true;
  image.segments = {text};
  for (bool fast : {true, false}) {
    const char *path = fast ? "fast" : "step";
    Machine m(image);
    m.set_fast_path(fast);
    const int t = m.add_thread(0);
    m.set_reg(t, kS0 + 1, kCode);
    m.set_reg(t, kT0, i_type(0x09, kV0, kV0, 100));
    m.set_reg(t, kT1, 2);
    std::string err;
    ASSERT_EQ(m.start_call_at(t, kCode, {}, m.stack_top(t), {}, err), 0) << err;
    CallResult r = m.run(t, 100);
    ASSERT_EQ(r.state, State::kReturned) << path << ": " << r.error;
    EXPECT_EQ(r.value, 101u) << path;  // + 1 in the first round, + 100 in the second
    EXPECT_EQ(r.instructions, 10u) << path;

    ASSERT_TRUE(m.write_word(kCode, i_type(0x09, 0, kV0, 40)));  // v0 = 40
    m.set_reg(t, kT1, 2);
    ASSERT_EQ(m.start_call_at(t, kCode, {}, m.stack_top(t), {}, err), 0) << err;
    r = m.run(t, 100);
    EXPECT_EQ(r.value, 240u) << path;
  }
}

// A comparison runs fused with the branch after it; rewriting the branch
// word must part them again.
TEST(FastPath, RewritingTheBranchOfAFusedPairTakesEffect) {
  const std::vector<uint32_t> code = {
      i_type(0x09, 0, kV0, 0),           // 0x1000: v0 = 0
      r_type(0, kT1, kT2, 0, 0x2A),      // 0x1004: t2 = 0 < t1
      i_type(0x05, kT2, 0, 2),           // 0x1008: bne t2, zero -> 0x1014; rewritten to v0 += 7
      r_type(kRa, 0, 0, 0, 0x08),    0,  // 0x100c: jr ra; nop
      i_type(0x2B, kS0 + 1, kT0, 8),     // 0x1014: sw t0, 8(s1): word 0x1008 = t0
      i_type(0x09, kV0, kV0, 1),         // 0x1018: v0 += 1
      i_type(0x04, 0, 0, 0xFFF9)};       // 0x101c: back to 0x1004
  Image image;
  Segment text;
  text.address = kCode;
  text.bytes = bytes_of(code);
  text.executable = true;
  text.writable = true;
  image.segments = {text};
  for (bool fast : {true, false}) {
    Machine m(image);
    m.set_fast_path(fast);
    const int t = m.add_thread(0);
    m.set_reg(t, kS0 + 1, kCode);
    m.set_reg(t, kT0, i_type(0x09, kV0, kV0, 7));
    m.set_reg(t, kT1, 1);
    std::string err;
    ASSERT_EQ(m.start_call_at(t, kCode, {}, m.stack_top(t), {}, err), 0) << err;
    const CallResult r = m.run(t, 100);
    ASSERT_EQ(r.state, State::kReturned) << (fast ? "fast: " : "step: ") << r.error;
    EXPECT_EQ(r.value, 8u);
    EXPECT_EQ(r.instructions, 9u);
  }
}

}  // namespace
