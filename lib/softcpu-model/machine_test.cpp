// The soft-processor model on small assembled routines (machine_fixture.S),
// one behaviour each.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/softcpu.hpp"

namespace {

using namespace softcpu;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(load_image(FIXTURE_IMAGE, image_, err), 0) << err;
  }
  uint32_t sym(const char *name) const { return image_.symbol(name).value_or(0); }
  Image image_;
};

TEST_F(MachineTest, BranchesAndJumpsHaveNoDelaySlots) {
  Machine m(image_);
  const int t = m.add_thread(0);
  CallResult r = m.call(t, "branch_taken", {});
  ASSERT_EQ(r.state, State::Returned) << r.error;
  EXPECT_EQ(r.value, 10u);  // neither the word after beq nor the one after jr ran
  EXPECT_EQ(r.instructions, 4u);
  ASSERT_EQ(r.changed.size(), 1u);
  EXPECT_EQ(r.changed[0].reg, kV0);

  r = m.call(t, "branch_not_taken", {});
  EXPECT_EQ(r.value, 1u);  // the word after an untaken branch runs
  EXPECT_EQ(r.instructions, 4u);

  r = m.call(t, "call_links_next", {});
  ASSERT_EQ(r.state, State::Returned) << r.error;
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(m.reg(t, kV1), sym("call_links_next") + 8);  // jal at +4 links to +8
  EXPECT_EQ(r.instructions, 7u);  // 2 + leaf's 2 + 3
}

TEST_F(MachineTest, RefusesInstructionsABuildMayNotContain) {
  struct Case {
    const char *routine;
    bool allow_sll2;
    const char *error;  // empty: the call returns
  };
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
      ASSERT_EQ(r.state, State::Returned) << what << ": " << r.error;
      EXPECT_EQ(r.value, 0x0000000Cu) << what;  // 0x40000003 << 2
      continue;
    }
    EXPECT_EQ(r.state, State::Faulted) << what;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << what << ": " << r.error;
    // The error names the thread and the address of the instruction.
    char at[32];
    snprintf(at, sizeof at, "thread 0 at 0x%08x", sym(c.routine));
    EXPECT_EQ(r.error.rfind(at, 0), 0u) << what << ": " << r.error;
    EXPECT_EQ(r.instructions, 0u) << what;
  }
}

TEST_F(MachineTest, LoadsAndStoresAreBigEndian) {
  const struct {
    const char *routine;
    uint32_t expected;
  } cases[] = {
      {"f_lb", 0xFFFFFF80}, {"f_lbu", 0x00000080}, {"f_lb_last", 0x00000034},
      {"f_lh", 0xFFFF80FF}, {"f_lhu", 0x00001234}, {"f_lwl", 0xFF1234AA},
      {"f_lwr", 0xAAAA80FF}, {"f_sb", 0x00340000}, {"f_sh", 0x00001234},
      {"f_swl", 0x0080FF12}, {"f_swr", 0x12340000},
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const int t = m.add_thread(0);
    const CallResult r = m.call(t, c.routine, {0x80FF1234});
    ASSERT_EQ(r.state, State::Returned) << c.routine << ": " << r.error;
    EXPECT_EQ(r.value, c.expected) << c.routine << " gave 0x" << std::hex << r.value;
  }
}

TEST_F(MachineTest, TrappingArithmeticFaultsOnOverflow) {
  const struct {
    const char *routine;
    uint32_t a, b;
    bool traps;
  } cases[] = {
      {"f_add", 1, 2, false},          {"f_add", 0x7FFFFFFF, 1, true},
      {"f_add", 0x80000000, 0xFFFFFFFF, true}, {"f_add", 0x7FFFFFFF, 0xFFFFFFFF, false},
      {"f_sub", 0x80000000, 1, true},  {"f_sub", 0, 0x80000000, true},
      {"f_sub", 0xFFFFFFFF, 0x80000000, false}, {"f_addi", 0x7FFFFFFF, 0, true},
  };
  for (const auto &c : cases) {
    Machine m(image_);
    const CallResult r = m.call(m.add_thread(0), c.routine, {c.a, c.b});
    EXPECT_EQ(r.state, c.traps ? State::Faulted : State::Returned)
        << c.routine << "(0x" << std::hex << c.a << ", 0x" << c.b << ") " << r.error;
    if (c.traps) {
      EXPECT_NE(r.error.find("integer overflow trap"), std::string::npos) << r.error;
    }
  }
}

TEST_F(MachineTest, BadAccessesFaultWithoutTouchingMemory) {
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
    EXPECT_EQ(r.state, State::Faulted) << c.routine << " " << std::hex << c.address;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_TRUE(m.accesses().empty()) << c.routine << " " << std::hex << c.address;
  }
  uint32_t word = 1;
  Machine m(image_);
  ASSERT_TRUE(m.read_word(0x1000, word));
  EXPECT_NE(word, 0xABCDu);  // the code stayed as it was
}

TEST_F(MachineTest, EveryDataAccessIsLoggedWithItsThread) {
  Machine m(image_);
  const int a = m.add_thread(11), b = m.add_thread(22);
  ASSERT_EQ(m.call(b, "store_byte", {0x8001, 0x1FF}).state, State::Returned);
  ASSERT_EQ(m.call(a, "load_word", {0x8000}).state, State::Returned);
  m.set_delay_word(0xFFFFFFF9);
  ASSERT_EQ(m.call(a, "load_word", {kDelayWord}).value, 0xFFFFFFF9u);
  const std::vector<MemAccess> &log = m.accesses();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].thread, b);
  EXPECT_EQ(log[0].pc, sym("store_byte"));
  EXPECT_EQ(log[0].address, 0x8001u);
  EXPECT_EQ(log[0].width, 1);
  EXPECT_EQ(log[0].kind, AccessKind::Store);
  EXPECT_EQ(log[0].value, 0xFFu);  // the byte stored
  EXPECT_EQ(log[1].thread, a);
  EXPECT_EQ(log[1].kind, AccessKind::Load);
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
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.step(a), StepResult::Executed);
  EXPECT_EQ(m.lock_holder(0xFFFFFFFF), a);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(m.step(b), StepResult::Executed);
  const uint32_t waiting_pc = m.pc(b);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.step(b), StepResult::Blocked);
  EXPECT_EQ(m.pc(b), waiting_pc);
  EXPECT_EQ(m.result(b).instructions, 2u);
  ASSERT_EQ(m.accesses().size(), 1u);  // a stalled store is not made

  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.step(a), StepResult::Executed);  // unlock
  EXPECT_FALSE(m.lock_holder(0xFFFFFFFF).has_value());
  EXPECT_EQ(m.step(b), StepResult::Executed);
  EXPECT_EQ(m.lock_holder(0xFFFFFFFF), b);
  EXPECT_EQ(m.run(b).state, State::Returned);
  EXPECT_EQ(m.run(a).state, State::Returned);

  const std::vector<MemAccess> &log = m.accesses();
  ASSERT_EQ(log.size(), 4u);
  const uint32_t order[][2] = {{kLockWord, 0}, {kUnlockWord, 0}, {kLockWord, 1}, {kUnlockWord, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].address, order[i][0]) << i;
    EXPECT_EQ(log[i].thread, int(order[i][1])) << i;
    EXPECT_EQ(log[i].kind, AccessKind::Store) << i;
    EXPECT_EQ(log[i].value, 0xFFFFFFFFu) << i;
  }
}

TEST_F(MachineTest, RunningAWaitingThreadAloneFaults) {
  Machine m(image_);
  const int a = m.add_thread(0), b = m.add_thread(1);
  std::string err;
  ASSERT_EQ(m.start_call(a, "lock_unlock", {7}, m.stack_top(a), {}, err), 0);
  for (int i = 0; i < 3; ++i) m.step(a);
  const CallResult r = m.call(b, "lock_unlock", {7});
  EXPECT_EQ(r.state, State::Faulted);
  EXPECT_NE(r.error.find("waits for hardware lock 0x00000007 held by thread 0"), std::string::npos) << r.error;
}

TEST_F(MachineTest, CallsAndThreadsAreSetUpAsDocumented) {
  Machine m(image_);
  const int t = m.add_thread(0xFEDCBA98);
  EXPECT_EQ(m.reg(t, kK0), 0xFEDCBA98u);
  EXPECT_EQ(m.reg(t, kZero), 0u);
  std::string err;
  EXPECT_EQ(m.start_call(t, "no_such_routine", {}, m.stack_top(t), {}, err), -1);
  EXPECT_NE(err.find("no symbol no_such_routine"), std::string::npos) << err;
  EXPECT_EQ(m.start_call(t, "spin", {1, 2, 3, 4, 5}, m.stack_top(t), {}, err), -1);
  EXPECT_EQ(m.start_call(t, "spin", {}, m.stack_top(t) - 4, {}, err), -1);
  ASSERT_EQ(m.start_call(t, "spin", {1, 2, 3, 4}, m.stack_top(t), {}, err), 0) << err;
  EXPECT_EQ(m.reg(t, kA3), 4u);
  EXPECT_EQ(m.reg(t, kSp), m.stack_top(t));
  EXPECT_EQ(m.reg(t, kRa), kReturnAddress);
  EXPECT_EQ(m.start_call(t, "spin", {}, m.stack_top(t), {}, err), -1);  // busy
  const CallResult r = m.run(t, 1000);
  EXPECT_EQ(r.state, State::Faulted);
  EXPECT_NE(r.error.find("instruction limit reached (1000)"), std::string::npos) << r.error;
  EXPECT_EQ(r.instructions, 1000u);
  EXPECT_EQ(m.step(t), StepResult::NotRunning);

  for (int i = m.thread_count(); i < kMaxThreads; ++i) ASSERT_GE(m.add_thread(i), 0);
  EXPECT_EQ(m.add_thread(99), -1);
  EXPECT_GE(m.stack_top(kMaxThreads - 1) - kStackSize, kImageLimit);
}

TEST(LoadImage, RefusesWhatIsNotALinkedImage) {
  const std::string dir = "/tmp/softcpu_load_" + std::to_string(getpid());
  const std::string junk = dir + "_junk", cut = dir + "_cut";
  std::ofstream(junk) << "not an ELF file at all, but long enough to hold a header......";
  std::ifstream in(FIXTURE_IMAGE, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), 200u);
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

}  // namespace
