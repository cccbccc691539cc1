// The soft-processor model on small assembled routines (machine_fixture.S),
// one behaviour each.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/hostile_elf.hpp"
#include "lib/softcpu-model/softcpu.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace softcpu;

// These tests run short assembled routines on a Machine built from a loaded image, then check the
// result, the registers and the access log. The fixture loads the image anew before each of its
// tests, and tables of cases build a new Machine per row, so memory, locks and log entries cannot
// leak from one case into the next. A thread is added first; call() then takes a routine to its
// end, while start_call() with step() lets a test interleave two threads by hand. The LoadImage
// tests work one stage earlier: they give the loader files or built bytes and mostly check the
// message it refuses them with.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // A fatal failure here makes gtest skip the test body, so no test runs on an image that did
    // not load.
    ASSERT_EQ(load_image(FIXTURE_IMAGE, image_, err), 0) << err;
  }
  // A name missing from the image gives 0 instead of failing, so a misspelt routine shows up as a
  // mismatch against address 0.
  uint32_t sym(const char *name) const { return image_.symbol(name).value_or(0); }
  Image image_;
};

TEST_F(MachineTest, BranchesAndJumpsHaveNoDelaySlots) {
  Machine m(image_);
  const int t = m.add_thread(0);
  CallResult r = m.call(t, "branch_taken", {});
  ASSERT_EQ(r.state, State::kReturned) << r.error;
  EXPECT_EQ(r.value, 10u);  // neither the word after beq nor the one after jr ran
  EXPECT_EQ(r.instructions, 4u);
  // The list holds only registers whose value differs after the call, so one entry proves that the
  // skipped words left no trace in another register.
  ASSERT_EQ(r.changed.size(), 1u);
  EXPECT_EQ(r.changed[0].reg, kV0);

  r = m.call(t, "branch_not_taken", {});
  EXPECT_EQ(r.value, 1u);  // the word after an untaken branch runs
  EXPECT_EQ(r.instructions, 4u);

  r = m.call(t, "call_links_next", {});
  ASSERT_EQ(r.state, State::kReturned) << r.error;
  EXPECT_EQ(r.value, 5u);
  // On a MIPS with delay slots the link would be to +12, past the slot; here the callee returns to
  // the word right after the jal.
  EXPECT_EQ(m.reg(t, kV1), sym("call_links_next") + 8);  // jal at +4 links to +8
  EXPECT_EQ(r.instructions, 7u);                         // 2 + leaf's 2 + 3
}

TEST_F(MachineTest, RefusesInstructionsABuildMayNotContain) {
  struct Case {
    const char *routine;
    bool allow_sll2;
    const char *error;  // empty: the call returns
  };
  // The rows with the allowance on show that it covers sll by exactly 2 and nothing else: other
  // amounts, right shifts and variable shifts stay refused. f_sll2 appears twice, so the same word
  // is seen both refused and executed.
  const Case cases[] = {
      {"f_mult", true, "multiply/divide instruction not allowed: mult"},
      {"f_multu", false, "multiply/divide instruction not allowed: multu"},
      {"f_div", false, "multiply/divide instruction not allowed: div"},
      {"f_divu", true, "multiply/divide instruction not allowed: divu"},
      {"f_srl", true, "shift instruction not allowed in this build: srl"},
      {"f_sra", true, "shift instruction not allowed in this build: sra"},
      {"f_sllv", true, "shift instruction not allowed in this build: sllv"},
      {"f_srlv", true, "shift instruction not allowed in this build: srlv"},
      {"f_srav", true, "shift instruction not allowed in this build: srav"},
      {"f_sll1", true, "shift instruction not allowed in this build: sll by 1"},
      {"f_sll3", true, "shift instruction not allowed in this build: sll by 3"},
      {"f_sll2", false, "shift instruction not allowed in this build: sll by 2"},
      {"f_sll2", true, ""},
      {"f_cop0", true, "unknown instruction 0x42000018"},
      {"f_reserved", false, "unknown instruction 0xfc000000"},
  };
  for (const Case &c : cases) {
    Machine m(image_);
    const int t = m.add_thread(0);
    const CallResult r = m.call(t, c.routine, {0x40000003, 5}, Rules{c.allow_sll2});
    const std::string what = std::string(c.routine) + (c.allow_sll2 ? " with sll2" : "");
    if (c.error[0] == 0) {
      ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
      // The set bit 30 of the argument moves to bit 32 and is lost, which leaves only 3 << 2 = 12.
      EXPECT_EQ(r.value, 0x0000000Cu) << what;  // 0x40000003 << 2
      continue;
    }
    EXPECT_EQ(r.state, State::kFaulted) << what;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << what << ": " << r.error;
    // The error names the thread and the address of the instruction.
    char at[32];
    snprintf(at, sizeof at, "thread 0 at 0x%08x", sym(c.routine));
    // rfind with position 0 can only match at the start, so this requires the message to begin
    // with the thread and address. The refused word is the routine's first, which is why sym()
    // gives the address and why no instruction is counted below.
    EXPECT_EQ(r.error.rfind(at, 0), 0u) << what << ": " << r.error;
    EXPECT_EQ(r.instructions, 0u) << what;
  }
}

// The _wsll build's allowance is for its own code: an sll by 2 in another
// module that the call reaches is refused, and says where it is.
TEST(Modules, Sll2IsAllowedOnlyInTheCalledRoutinesModule) {
  Image image;
  std::string err;
  ASSERT_EQ(load_image(MODULE_IMAGE, image, err), 0) << err;
  ASSERT_EQ(image.modules.size(), 2u);
  EXPECT_EQ(image.modules[0].name, "module_fixture_called.o");
  EXPECT_EQ(image.modules[1].name, "module_fixture_other.o");
  const uint32_t other = image.symbol("other_times4").value();
  // module_at() hands out pointers to the image's own entries, so identity can be compared and not
  // just the name.
  ASSERT_EQ(image.module_at(image.symbol("times4_here").value()), &image.modules[0]);
  ASSERT_EQ(image.module_at(other), &image.modules[1]);
  // A module's end is exclusive: the address itself belongs to no module when nothing follows.
  EXPECT_EQ(image.module_at(image.modules[1].end), nullptr);

  const struct {
    const char *routine;
    bool allow_sll2;
    uint32_t value;     // when it returns
    const char *error;  // when it faults
  } cases[] = {
      {"times4_here", true, 12, nullptr},
      {"other_times4", true, 12, nullptr},  // called directly, its own module
      {"times16_through_other", true, 0,
       "sll by 2 in module_fixture_other.o, outside module_fixture_called.o, the module of the "
       "call"},
      {"times4_here", false, 0, "shift instruction not allowed in this build: sll by 2"},
  };
  for (const auto &c : cases) {
    Machine m(image);
    const CallResult r = m.call(m.add_thread(0), c.routine, {3}, Rules{c.allow_sll2});
    const std::string what = std::string(c.routine) + (c.allow_sll2 ? " with sll2" : "");
    if (c.error == nullptr) {
      ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
      EXPECT_EQ(r.value, c.value) << what;
      EXPECT_FALSE(r.refused_sll2) << what;
      continue;
    }
    EXPECT_EQ(r.state, State::kFaulted) << what;
    // The flag is set for both kinds of refusal: an sll by 2 in another module while the allowance
    // is on, and one in the called module while it is off.
    EXPECT_TRUE(r.refused_sll2) << what;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << what << ": " << r.error;
  }
  // The refused one is the other module's first word, reached after 3.
  Machine m(image);
  // The error has to point at the word in the other module, not at the call that led there, so the
  // address compared below is that of other_times4.
  const CallResult r = m.call(m.add_thread(0), "times16_through_other", {3}, Rules{true});
  char at[32];
  snprintf(at, sizeof at, "thread 0 at 0x%08x", other);
  EXPECT_EQ(r.error.rfind(at, 0), 0u) << r.error;
  EXPECT_EQ(r.instructions, 3u);
}

TEST_F(MachineTest, HiAndLoAreReportedWhenTheCallChangesThem) {
  Machine m(image_);
  const int t = m.add_thread(0);
  const uint32_t hi = m.reg(t, kHi), lo = m.reg(t, kLo);
  // A new thread's hi holds a pattern with its own register number in the low bits, so a value
  // that turns up in the wrong register can be recognised.
  EXPECT_EQ(hi, 0x5A000000u | kHi);
  const CallResult r = m.call(t, "f_hilo", {0x11111111, 0x22222222});
  ASSERT_EQ(r.state, State::kReturned) << r.error;
  // Exactly two entries, hi before lo; each carries the value from before the call, which is why
  // both were read before it.
  ASSERT_EQ(r.changed.size(), 2u);
  EXPECT_EQ(r.changed[0].reg, kHi);
  EXPECT_EQ(r.changed[0].before, hi);
  EXPECT_EQ(r.changed[0].after, 0x11111111u);
  EXPECT_EQ(r.changed[1].reg, kLo);
  EXPECT_EQ(r.changed[1].before, lo);
  EXPECT_EQ(r.changed[1].after, 0x22222222u);
  EXPECT_STREQ(reg_name(kHi), "hi");
  EXPECT_STREQ(reg_name(kLo), "lo");
  m.set_reg(t, kLo, 7);
  EXPECT_EQ(m.reg(t, kLo), 7u);
}

// lwl, lwr, swl and swr touch part of a word: the log shows the bytes they
// really move, at the first of them.  Each routine first stores a whole
// word at sp - 8 (0x80FF1234 or 0), then works at sp - 7.
TEST_F(MachineTest, PartialWordAccessesAreLoggedWithTheirBytes) {
  // The word's bytes from sp - 8 on are 80 FF 12 34. At sp - 7, the "left" forms cover that byte
  // to the end of the word (FF 12 34), and the "right" forms cover the word's start up to that
  // byte (80 FF), so their log entry begins at sp - 8. The logged value is right-justified: three
  // bytes give 0xFF1234, not 0xFF123400.
  const struct {
    const char *routine;
    int32_t offset;  // from sp
    uint8_t width;
    AccessKind kind;
    uint32_t value;
  } cases[] = {
      {"f_lwl", -7, 3, AccessKind::kLoad, 0xFF1234},   // bytes 1..3 of the word
      {"f_lwr", -8, 2, AccessKind::kLoad, 0x80FF},     // bytes 0..1
      {"f_swl", -7, 3, AccessKind::kStore, 0x80FF12},  // the register's top three
      {"f_swr", -8, 2, AccessKind::kStore, 0x1234},    // its bottom two
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const int t = m.add_thread(0);
    const CallResult r = m.call(t, c.routine, {0x80FF1234});
    ASSERT_EQ(r.state, State::kReturned) << c.routine << ": " << r.error;
    ASSERT_GE(m.accesses().size(), 2u) << c.routine;
    // Entry 0 is the whole-word store each routine makes first; entry 1 is the partial access
    // under test.
    const MemAccess &a = m.accesses()[1];
    // The negative offset converts to unsigned and wraps, so adding -7 gives the address 7 below
    // the stack top.
    EXPECT_EQ(a.address, m.stack_top(t) + c.offset) << c.routine;
    EXPECT_EQ(a.width, c.width) << c.routine;
    EXPECT_EQ(a.kind, c.kind) << c.routine;
    EXPECT_EQ(a.value, c.value) << c.routine << " logged 0x" << std::hex << a.value;
  }
}

TEST_F(MachineTest, LoadsAndStoresAreBigEndian) {
  // From the bytes 80 FF 12 34, lb gives 0xFFFFFF80 because bit 7 of the first byte is copied
  // upward, while lbu gives 0x80. lwl and lwr replace only part of the register: the AA bytes in
  // their results are what it held before. The store rows read back a word that was zero: sb puts
  // 34 in byte 1, which gives 0x00340000.
  const struct {
    const char *routine;
    uint32_t expected;
  } cases[] = {
      {"f_lb", 0xFFFFFF80},  {"f_lbu", 0x00000080}, {"f_lb_last", 0x00000034}, {"f_lh", 0xFFFF80FF},
      {"f_lhu", 0x00001234}, {"f_lwl", 0xFF1234AA}, {"f_lwr", 0xAAAA80FF},     {"f_sb", 0x00340000},
      {"f_sh", 0x00001234},  {"f_swl", 0x0080FF12}, {"f_swr", 0x12340000},
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const int t = m.add_thread(0);
    const CallResult r = m.call(t, c.routine, {0x80FF1234});
    ASSERT_EQ(r.state, State::kReturned) << c.routine << ": " << r.error;
    EXPECT_EQ(r.value, c.expected) << c.routine << " gave 0x" << std::hex << r.value;
  }
}

TEST_F(MachineTest, TrappingArithmeticFaultsOnOverflow) {
  // Signed overflow traps, a carry does not. 0x7FFFFFFF + 0xFFFFFFFF carries out of bit 31 but is
  // max + (-1) = 0x7FFFFFFE and returns; 0x80000000 + 0xFFFFFFFF would change sign to 0x7FFFFFFF
  // and traps. For sub, -1 - (-2^31) is 0x7FFFFFFF and just fits, while 0 - (-2^31) does not. The
  // fast path hands an overflowing operation back to step() before writing its register, so step()
  // raises the trap.
  const struct {
    const char *routine;
    uint32_t a, b;
    bool traps;
  } cases[] = {
      {"f_add", 1, 2, false},
      {"f_add", 0x7FFFFFFF, 1, true},
      {"f_add", 0x80000000, 0xFFFFFFFF, true},
      {"f_add", 0x7FFFFFFF, 0xFFFFFFFF, false},
      {"f_sub", 0x80000000, 1, true},
      {"f_sub", 0, 0x80000000, true},
      {"f_sub", 0xFFFFFFFF, 0x80000000, false},
      {"f_addi", 0x7FFFFFFF, 0, true},
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const CallResult r = m.call(m.add_thread(0), c.routine, {c.a, c.b});
    EXPECT_EQ(r.state, c.traps ? State::kFaulted : State::kReturned)
        << c.routine << "(0x" << std::hex << c.a << ", 0x" << c.b << ") " << r.error;
    if (c.traps) {
      EXPECT_NE(r.error.find("integer overflow trap"), std::string::npos) << r.error;
    }
  }
}

TEST_F(MachineTest, BadAccessesFaultWithoutTouchingMemory) {
  // Each row breaks one rule. 0x2002 is mapped but not a multiple of 4, kRamSize is the first
  // address past RAM, and the hardware words refuse the wrong direction or the wrong width. Of the
  // two jumps, one goes to RAM that holds no code, the other to a misaligned address.
  const struct {
    const char *routine;
    uint32_t address;
    const char *error;
  } cases[] = {
      {"load_word", 0x00000000, "load from unmapped address 0x00000000"},
      {"load_word", 0x00002002, "misaligned 4-byte load from 0x00002002"},
      {"load_word", 0x50000000, "load from unmapped address 0x50000000"},
      {"load_word", kLockWord, "load from the write-only hardware word 0x20000004"},
      {"load_word", kUnlockWord, "load from the write-only hardware word 0x40000004"},
      {"load_byte", kDelayWord, "non-word load from the delay word"},
      {"store_word", kDelayWord, "store to the read-only delay word"},
      {"store_byte", kLockWord, "non-word store to the hardware word 0x20000004"},
      {"store_word", 0x00001000, "store to read-only image memory at 0x00001000"},
      {"store_word", kRamSize, "store to unmapped address 0x01000000"},
      {"jump_to", 0x00800000, "instruction fetch outside the image's code"},
      {"jump_to", 0x00001002, "instruction fetch outside the image's code"},
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const CallResult r = m.call(m.add_thread(0), c.routine, {c.address, 0xABCD});
    EXPECT_EQ(r.state, State::kFaulted) << c.routine << " " << std::hex << c.address;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    // A refused access is not logged either: the log holds only accesses that took place.
    EXPECT_TRUE(m.accesses().empty()) << c.routine << " " << std::hex << c.address;
  }
  uint32_t word = 1;
  Machine m(image_);
  ASSERT_TRUE(m.read_word(0x1000, word));
  EXPECT_NE(word, 0xABCDu);  // the code stayed as it was
}

TEST_F(MachineTest, EveryDataAccessIsLoggedWithItsThread) {
  Machine m(image_);
  // 11 and 22 are the values given to the threads; the log identifies a thread by the index
  // add_thread() returned.
  const int a = m.add_thread(11), b = m.add_thread(22);
  // Only the low byte of 0x1FF is stored, at 0x8001. The other thread then loads the word at
  // 0x8000 and sees 0x00FF0000: RAM is shared between threads, starts at zero here, and byte 1 of
  // a big-endian word is bits 16 to 23.
  ASSERT_EQ(m.call(b, "store_byte", {0x8001, 0x1FF}).state, State::kReturned);
  ASSERT_EQ(m.call(a, "load_word", {0x8000}).state, State::kReturned);
  m.set_delay_word(0xFFFFFFF9);
  ASSERT_EQ(m.call(a, "load_word", {kDelayWord}).value, 0xFFFFFFF9u);
  const std::vector<MemAccess> &log = m.accesses();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].thread, b);
  EXPECT_EQ(log[0].pc, sym("store_byte"));
  EXPECT_EQ(log[0].address, 0x8001u);
  EXPECT_EQ(log[0].width, 1);
  EXPECT_EQ(log[0].kind, AccessKind::kStore);
  EXPECT_EQ(log[0].value, 0xFFu);  // the byte stored
  EXPECT_EQ(log[1].thread, a);
  EXPECT_EQ(log[1].kind, AccessKind::kLoad);
  EXPECT_EQ(log[1].value, 0x00FF0000u);
  EXPECT_EQ(log[2].address, kDelayWord);
  EXPECT_EQ(log[2].value, 0xFFFFFFF9u);
}

// A thread storing to the lock word of a lock another thread holds waits
// there, without executing, until the holder stores to the unlock word.
TEST_F(MachineTest, LockWordHoldsASecondThreadUntilUnlocked) {
  Machine m(image_);
  const int a = m.add_thread(0x80000000), b = m.add_thread(1);
  std::string err;
  ASSERT_EQ(m.start_call(a, "lock_unlock", {0xFFFFFFFF}, m.stack_top(a), {}, err), 0) << err;
  ASSERT_EQ(m.start_call(b, "lock_unlock", {0xFFFFFFFF}, m.stack_top(b), {}, err), 0) << err;
  // The third instruction is the store to the lock word. Thread b gets only two steps below, which
  // leaves it right in front of the same store.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.step(a), StepResult::kExecuted);
  // The lock's number is a full 32-bit value: 0xFFFFFFFF is a lock like any other, and "no holder"
  // is an empty optional, not a special number.
  EXPECT_EQ(m.lock_holder(0xFFFFFFFF), a);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(m.step(b), StepResult::kExecuted);
  const uint32_t waiting_pc = m.pc(b);
  // Polling a blocked thread must change nothing, however often it is done: the pc stays on the
  // store, the count stays at 2 and nothing is logged, so the store can be tried again as a whole.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.step(b), StepResult::kBlocked);
  EXPECT_EQ(m.pc(b), waiting_pc);
  EXPECT_EQ(m.result(b).instructions, 2u);
  ASSERT_EQ(m.accesses().size(), 1u);  // a stalled store is not made

  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.step(a), StepResult::kExecuted);  // unlock
  EXPECT_FALSE(m.lock_holder(0xFFFFFFFF).has_value());
  // The same store is tried again from the unchanged pc and now takes the lock; the release itself
  // did not pass the lock on to b.
  EXPECT_EQ(m.step(b), StepResult::kExecuted);
  EXPECT_EQ(m.lock_holder(0xFFFFFFFF), b);
  EXPECT_EQ(m.run(b).state, State::kReturned);
  EXPECT_EQ(m.run(a).state, State::kReturned);

  const std::vector<MemAccess> &log = m.accesses();
  ASSERT_EQ(log.size(), 4u);
  // Pairs of address and thread: a's lock and unlock must both come before b's first store, which
  // shows that the two locked regions did not overlap.
  const uint32_t order[][2] = {{kLockWord, 0}, {kUnlockWord, 0}, {kLockWord, 1}, {kUnlockWord, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].address, order[i][0]) << i;
    EXPECT_EQ(log[i].thread, int(order[i][1])) << i;
    EXPECT_EQ(log[i].kind, AccessKind::kStore) << i;
    EXPECT_EQ(log[i].value, 0xFFFFFFFFu) << i;
  }
}

TEST_F(MachineTest, RunningAWaitingThreadAloneFaults) {
  Machine m(image_);
  const int a = m.add_thread(0), b = m.add_thread(1);
  std::string err;
  ASSERT_EQ(m.start_call(a, "lock_unlock", {7}, m.stack_top(a), {}, err), 0);
  // Three steps leave thread 0 holding lock 7, and nothing steps it again while the call below
  // runs.
  for (int i = 0; i < 3; ++i) m.step(a);
  // Only thread b runs inside call(), so the holder can never release the lock; the wait is
  // reported as a fault naming the lock and its holder instead of going on forever.
  const CallResult r = m.call(b, "lock_unlock", {7});
  EXPECT_EQ(r.state, State::kFaulted);
  EXPECT_NE(r.error.find("waits for hardware lock 0x00000007 held by thread 0"), std::string::npos)
      << r.error;
}

TEST_F(MachineTest, CallsAndThreadsAreSetUpAsDocumented) {
  Machine m(image_);
  const int t = m.add_thread(0xFEDCBA98);
  // The value passed to add_thread() is what the thread finds in k0.
  EXPECT_EQ(m.reg(t, kK0), 0xFEDCBA98u);
  EXPECT_EQ(m.reg(t, kZero), 0u);
  std::string err;
  EXPECT_EQ(m.start_call(t, "no_such_routine", {}, m.stack_top(t), {}, err), -1);
  EXPECT_NE(err.find("no symbol no_such_routine"), std::string::npos) << err;
  // Arguments go in a0 to a3 only, so a fifth is refused rather than put on the stack.
  EXPECT_EQ(m.start_call(t, "spin", {1, 2, 3, 4, 5}, m.stack_top(t), {}, err), -1);
  // A stack pointer 4 below the top is refused although it is word-aligned.
  EXPECT_EQ(m.start_call(t, "spin", {}, m.stack_top(t) - 4, {}, err), -1);
  // The refused starts above must leave the thread idle, or this one would fail as busy.
  ASSERT_EQ(m.start_call(t, "spin", {1, 2, 3, 4}, m.stack_top(t), {}, err), 0) << err;
  EXPECT_EQ(m.reg(t, kA3), 4u);
  EXPECT_EQ(m.reg(t, kSp), m.stack_top(t));
  EXPECT_EQ(m.reg(t, kRa), kReturnAddress);
  EXPECT_EQ(m.start_call(t, "spin", {}, m.stack_top(t), {}, err), -1);  // busy
  const CallResult r = m.run(t, 1000);
  EXPECT_EQ(r.state, State::kFaulted);
  EXPECT_NE(r.error.find("instruction limit reached (1000)"), std::string::npos) << r.error;
  // The limit is exact: 1000 instructions run and the thread is then faulted, so the step below
  // finds nothing to run.
  EXPECT_EQ(r.instructions, 1000u);
  EXPECT_EQ(m.step(t), StepResult::kNotRunning);

  for (int i = m.thread_count(); i < kMaxThreads; ++i) ASSERT_GE(m.add_thread(i), 0);
  EXPECT_EQ(m.add_thread(99), -1);
  // The last thread's whole stack must lie at or above the image limit; otherwise its deepest
  // frames could overwrite the loaded image.
  EXPECT_GE(m.stack_top(kMaxThreads - 1) - kStackSize, kImageLimit);
}

TEST(LoadImage, RefusesWhatIsNotALinkedImage) {
  // The process id keeps test processes running at the same time from using each other's files.
  const std::string dir = "/tmp/softcpu_load_" + std::to_string(getpid());
  const std::string junk = dir + "_junk", cut = dir + "_cut";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before load_image() opens it.
  std::ofstream(junk) << "not an ELF file at all, but long enough to hold a header......";
  std::ifstream in(FIXTURE_IMAGE, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), 200u);
  // 120 bytes keep the 52-byte ELF32 header whole, so the cut file gets past the header and is
  // refused for pointing beyond its own end.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 120);

  const struct {
    std::string path;
    const char *error;
  } cases[] = {
      {dir + "_missing", "cannot open"},
      {junk, "not an ELF file"},
      {FIXTURE_OBJECT, "not a linked executable"},
      {cut, "outside the file"},
  };
  for (const auto &c : cases) {
    Image image;
    std::string err;
    EXPECT_EQ(load_image(c.path, image, err), -1) << c.path;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.path << ": " << err;
  }
  unlink(junk.c_str());
  unlink(cut.c_str());

  Image image;
  std::string err;
  ASSERT_EQ(load_image(FIXTURE_IMAGE, image, err), 0) << err;
  EXPECT_EQ(image.symbol("branch_taken"), 0x1000u);  // first in .text, at the image base
  EXPECT_FALSE(image.symbol("nowhere").has_value());
}

// Files no linker makes, written byte by byte: each is refused with one
// line, before it can take more memory or time than its size warrants.
TEST(LoadImage, RefusesHostileImagesQuickly) {
  using hostile_elf::Layout;
  const auto code_segment = [] {
    hostile_elf::Segment s;
    s.data = hostile_elf::return_code();
    return s;
  };
  // Gives every symbol the same name offset. The string tables start with a NUL, so offset 1 is
  // the first real name and offset 0 the empty one.
  const auto with_symbols = [&](uint32_t count, uint32_t name, std::string strings) {
    Layout layout;
    layout.segments = {code_segment()};
    layout.symbols.assign(count, hostile_elf::Symbol{name});
    layout.strings = std::move(strings);
    return layout;
  };
  // The measured shape: 64 segments of nearly all of the image area each.
  Layout many_segments;
  // Each segment claims almost 12 MiB of memory and carries no file data: a tiny file that would
  // take about 768 MiB if each were allocated before the overlap is noticed.
  many_segments.segments.assign(
      64, hostile_elf::Segment{0x1000, kImageLimit - 0x1000, PF_R | PF_W, {}});
  Layout side_by_side;  // touching is fine, one byte of overlap is not
  // The code fills 0x1000 to 0x1007, so the second segment at 0x1008 only touches it. That one
  // ends at 0x1010, so the third, at 0x100F, shares its last byte, and that is the address the
  // error must name.
  side_by_side.segments = {code_segment(), hostile_elf::Segment{0x1008, 8, PF_R | PF_W, {}},
                           hostile_elf::Segment{0x100F, 4, PF_R | PF_W, {}}};
  // The length is passed to std::string because the literal holds NULs; without it the string
  // would end at the first one.
  Layout tables = with_symbols(1000, 1, std::string("\0ret\0", 5));
  tables.symbol_tables = 60000;
  Layout not_strings = with_symbols(1, 1, std::string("\0ret\0", 5));
  not_strings.string_table_type = SHT_PROGBITS;

  // The costs are out of proportion to the files: 32768 symbols naming one 512 KiB string would
  // copy 16 GiB of names from a file of about 1 MiB. In the row with "\0abc", the length 4 leaves
  // out the closing NUL, so the name has no end inside its table.
  const struct {
    const char *what;
    Layout layout;
    const char *error;
  } cases[] = {
      {"64 segments of 12 MiB", many_segments, "segments overlap at 0x00001000"},
      {"overlapping neighbours", side_by_side, "segments overlap at 0x0000100f"},
      {"32K symbols naming one 512 KB string",
       with_symbols(32768, 1,
                    std::string(1, '\0') + std::string(512 * 1024, 'a') + std::string(1, '\0')),
       "symbol names longer than 4 MiB in all"},
      {"60,000 symbol tables over one", tables, "more than one symbol table"},
      {"a name that runs off its table", with_symbols(1, 1, std::string("\0abc", 4)),
       "symbol name outside the string table"},
      {"names in a table that holds no strings", not_strings, "bad string table"},
      {"more symbols than the limit", with_symbols(kMaxSymbols + 1, 0, std::string(1, '\0')),
       "more than 262144 symbols"},
  };
  for (const auto &c : cases) {
    Image image;
    std::string err;
    EXPECT_EQ(parse_image(hostile_elf::build(c.layout), "hostile", image, err), -1) << c.what;
    // The whole message is compared, so a refusal for another reason, or a second line of text,
    // fails the case.
    EXPECT_EQ(err, std::string("hostile: ") + c.error) << c.what;
    // A refused image must not leave segments behind that a caller could go on to run.
    EXPECT_TRUE(image.segments.empty()) << c.what;
  }

  // The same builder makes a good image, so the refusals above are the
  // hostile parts' doing.
  Layout good = with_symbols(2, 1, std::string("\0ret\0", 5));
  // One segment that fills the rest of the image area is accepted, so size alone is not what the
  // first case is refused for.
  good.segments.push_back(hostile_elf::Segment{0x1008, kImageLimit - 0x1008, PF_R | PF_W, {}});
  Image image;
  std::string err;
  ASSERT_EQ(parse_image(hostile_elf::build(good), "good", image, err), 0) << err;
  EXPECT_EQ(image.symbol("ret"), 0x1000u);
  Machine m(image);
  EXPECT_EQ(m.call(m.add_thread(0), "ret", {}).state, State::kReturned);
}

// Many small segments with gaps between them: code and read-only memory
// are found by address (a binary search over the sorted segments), and a
// gap stays plain RAM.  Each segment holds `sw $zero, 0($a0); jr $ra; nop`.
TEST(LoadImage, ManySegmentsAreEachFoundAtTheirAddress) {
  // Twelve bytes placed every 16, so each segment is followed by a 4-byte gap at offset 12.
  const std::vector<uint8_t> store_and_return = {0xAC, 0x80, 0, 0, 0x03, 0xE0, 0, 0x08, 0, 0, 0, 0};
  hostile_elf::Layout layout;
  constexpr uint32_t kSegments = 2000;
  for (uint32_t i = 0; i < kSegments; ++i)
    layout.segments.push_back(
        hostile_elf::Segment{0x1000 + 16 * i, 0, PF_R | PF_X, store_and_return});
  // The name offsets index the string table below: "last" starts at 1 and "mid" at 6, after the
  // NUL that ends "last".
  layout.symbols = {hostile_elf::Symbol{1, 0x1000 + 16 * (kSegments - 1)},
                    hostile_elf::Symbol{6, 0x1000 + 16 * 1234}};
  layout.strings = std::string("\0last\0mid\0", 10);
  Image image;
  std::string err;
  ASSERT_EQ(parse_image(hostile_elf::build(layout), "many", image, err), 0) << err;
  ASSERT_EQ(image.segments.size(), kSegments);

  // Segment 777 starts at 0x1000 + 0x3090 = 0x4090. Its last word is at 0x4098 and is read-only,
  // and the gap at 0x409C is writable, so one word decides between fault and return.
  const uint32_t middle = 0x1000 + 16 * 777;
  const struct {
    const char *routine;
    uint32_t address;   // stored to
    const char *error;  // nullptr: it returns
  } cases[] = {
      {"last", middle + 12, nullptr},             // the gap after a segment
      {"mid", 0x1000 + 16 * kSegments, nullptr},  // past the last one
      {"last", middle + 8, "store to read-only image memory at "},
      {"mid", 0x1000, "store to read-only image memory at 0x00001000"},
      {"mid", 0x1000 + 16 * (kSegments - 1) + 8, "store to read-only image memory at "},
  };
  for (const auto &c : cases) {
    Machine m(image);
    const CallResult r = m.call(m.add_thread(0), c.routine, {c.address});
    if (c.error == nullptr) {
      EXPECT_EQ(r.state, State::kReturned)
          << c.routine << " 0x" << std::hex << c.address << ": " << r.error;
    } else {
      EXPECT_EQ(r.state, State::kFaulted) << c.routine << " 0x" << std::hex << c.address;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
  // A gap is not code.
  Machine m(image);
  const int t = m.add_thread(0);
  std::string start_err;
  // Starting at an address that holds no code is accepted; the fault comes from the fetch in the
  // first step().
  ASSERT_EQ(m.start_call_at(t, middle + 12, {}, m.stack_top(t), {}, start_err), 0) << start_err;
  EXPECT_EQ(m.step(t), StepResult::kFaulted);
  EXPECT_NE(m.result(t).error.find("instruction fetch outside the image's code"),
            std::string::npos);
}

// What is not a regular file of sane size is refused before it is read: a
// FIFO would wait for a writer, /dev/zero never ends, a directory cannot be
// read at all.
TEST(LoadImage, RefusesWhatIsNotARegularFileOfSaneSize) {
  testkit::TempDir dir("softcpu-load");
  const std::string fifo = dir.file("fifo"), big = dir.file("big.elf");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader without the
  // check would hang here rather than fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the limit is the smallest size that must be refused.
  ASSERT_EQ(ftruncate(fd, off_t(kMaxImageFileBytes) + 1), 0);  // sparse: no disk taken
  close(fd);
  const struct {
    std::string path;
    const char *error;
  } cases[] = {
      {dir.path(), "not a regular file"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than 32 MiB"},
  };
  for (const auto &c : cases) {
    Image image;
    std::string err;
    EXPECT_EQ(load_image(c.path, image, err), -1) << c.path;
    // The message has to begin with the path and the reason; text may follow them.
    EXPECT_EQ(err.rfind(c.path + ": " + c.error, 0), 0u) << c.path << ": " << err;
  }
}

}  // namespace
