// hwsync on the soft-processor model: instruction counts, the one hardware
// access of every call, the registers a call may change, and several
// hardware threads calling the primitives interleaved.

#include "lib/softcpu-model/softcpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using softcpu::AccessKind;
using softcpu::CallResult;
using softcpu::Machine;
using softcpu::MemAccess;
using softcpu::State;
using softcpu::StepResult;

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string describe(const std::vector<MemAccess> &log) {
  std::ostringstream out;
  for (const auto &a : log) {
    out << "\n  thread " << a.thread << " pc " << hex(a.pc) << ' '
        << (a.kind == AccessKind::kLoad ? "load " : "store ") << int(a.width) << " bytes at "
        << hex(a.address) << " value " << hex(a.value);
  }
  return log.empty() ? std::string(" (none)") : out.str();
}

/// The o32 scratch set: what a called routine may leave changed.
bool is_scratch(int reg) {
  return reg == softcpu::kAt || (reg >= softcpu::kV0 && reg <= softcpu::kT7) ||
         reg == softcpu::kT8 || reg == softcpu::kT9;
}

void expect_only_scratch_changed(const CallResult &r, const std::string &what) {
  for (const auto &c : r.changed) {
    EXPECT_TRUE(is_scratch(c.reg)) << what << " changed " << softcpu::reg_name(c.reg) << " from "
                                   << hex(c.before) << " to " << hex(c.after);
  }
}

/// One expected hardware access.
struct Access {
  AccessKind kind;
  uint32_t address;
  uint32_t value;
};

void expect_accesses(const std::vector<MemAccess> &log, int thread, const std::vector<Access> &want,
                     const std::string &what) {
  ASSERT_EQ(log.size(), want.size()) << what << ", accesses:" << describe(log);
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(log[k].thread, thread) << what << " #" << k << describe(log);
    EXPECT_EQ(log[k].kind, want[k].kind) << what << " #" << k << describe(log);
    EXPECT_EQ(log[k].width, 4) << what << " #" << k << describe(log);
    EXPECT_EQ(log[k].address, want[k].address) << what << " #" << k << describe(log);
    EXPECT_EQ(log[k].value, want[k].value) << what << " #" << k << describe(log);
  }
}

// Instruction counts the callers' timing relies on, return included.
constexpr uint64_t kLockInstructions = 4;
constexpr uint64_t kTidInstructions = 2;
uint64_t relax_instructions(uint32_t delay_word) {
  const uint32_t n = delay_word & 7;
  return n == 0 ? 15 : 16 + 3 * n;
}

// Identifiers and k0 values where a narrowing or sign slip would show.
const std::vector<uint32_t> kWords = {0,          1,          42,         0x7FFFFFFF,
                                      0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};

class HwsyncModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded = softcpu::load_image(HWSYNC_IMAGE, image, load_error) == 0;
  }
  void SetUp() override { ASSERT_TRUE(loaded) << HWSYNC_IMAGE << ": " << load_error; }

  static inline softcpu::Image image;
  static inline bool loaded = false;
  static inline std::string load_error;
};

TEST_F(HwsyncModel, LockAndUnlockStoreTheIdentifierUnchangedInFourInstructions) {
  for (uint32_t id : kWords) {
    Machine m(image);
    const int t = m.add_thread(3);
    const std::string what = "nf_lock(" + hex(id) + ")";

    CallResult r = m.call(t, "nf_lock", {id});
    ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
    EXPECT_EQ(r.instructions, kLockInstructions) << what;
    expect_only_scratch_changed(r, what);
    expect_accesses(m.accesses(), t, {{AccessKind::kStore, softcpu::kLockWord, id}}, what);
    EXPECT_EQ(m.lock_holder(id), t) << what;

    m.clear_accesses();
    const std::string undo = "nf_unlock(" + hex(id) + ")";
    r = m.call(t, "nf_unlock", {id});
    ASSERT_EQ(r.state, State::kReturned) << undo << ": " << r.error;
    EXPECT_EQ(r.instructions, kLockInstructions) << undo;
    expect_only_scratch_changed(r, undo);
    expect_accesses(m.accesses(), t, {{AccessKind::kStore, softcpu::kUnlockWord, id}}, undo);
    EXPECT_FALSE(m.lock_holder(id).has_value()) << undo;
  }
}

TEST_F(HwsyncModel, UnlockOfALockNotHeldStillStoresOnce) {
  // No bookkeeping of its own: the identifier goes to the hardware whatever
  // the caller holds.
  Machine m(image);
  const int t = m.add_thread(1);
  const CallResult r = m.call(t, "nf_unlock", {0x80000000});
  ASSERT_EQ(r.state, State::kReturned) << r.error;
  EXPECT_EQ(r.instructions, kLockInstructions);
  expect_accesses(m.accesses(), t, {{AccessKind::kStore, softcpu::kUnlockWord, 0x80000000}},
                  "nf_unlock of a free lock");
}

TEST_F(HwsyncModel, TidReturnsAllOfK0ReadAfreshOnEveryCall) {
  // One thread whose k0 changes between calls: a routine that cached the
  // first answer, or dropped bit 31, returns a stale or narrowed word.
  Machine m(image);
  const int t = m.add_thread(0);
  for (uint32_t k0 : kWords) {
    m.set_reg(t, softcpu::kK0, k0);
    const CallResult r = m.call(t, "nf_tid", {});
    const std::string what = "nf_tid with k0 = " + hex(k0);
    ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
    EXPECT_EQ(r.value, k0) << what;
    EXPECT_EQ(r.instructions, kTidInstructions) << what;
    expect_only_scratch_changed(r, what);
    EXPECT_EQ(m.reg(t, softcpu::kK0), k0) << what << " changed k0";
  }
  EXPECT_TRUE(m.accesses().empty()) << "nf_tid touched memory:" << describe(m.accesses());
}

TEST_F(HwsyncModel, RelaxFollowsOnlyTheLowThreeBitsOfTheDelayWord) {
  // Every n with high bits clear, all set, only bit 31, and a mixed pattern.
  const std::array<uint32_t, 4> highs = {0, 0xFFFFFFF8, 0x80000000, 0x5A5A5A58};
  for (uint32_t high : highs) {
    for (uint32_t n = 0; n <= 7; ++n) {
      const uint32_t word = high | n;
      const std::string what = "relax with delay word " + hex(word);
      Machine m(image);
      const int t = m.add_thread(2);
      m.set_delay_word(word);
      const CallResult r = m.call(t, "relax", {});
      ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
      EXPECT_EQ(r.instructions, relax_instructions(word)) << what;
      expect_only_scratch_changed(r, what);
      expect_accesses(m.accesses(), t, {{AccessKind::kLoad, softcpu::kDelayWord, word}}, what);
    }
  }
}

TEST_F(HwsyncModel, BackToBackCallsMakeOneAccessEach) {
  // Two calls in a row, of one primitive or of two; the delay word and the
  // identifiers change in between, so a cached or combined access shows.
  struct Call {
    const char *routine;
    uint32_t arg;  // the identifier, or the delay word for relax
  };
  const std::vector<std::pair<Call, Call>> cases = {
      {{"nf_lock", 5}, {"nf_lock", 0xFFFFFFFF}}, {{"nf_lock", 5}, {"nf_unlock", 5}},
      {{"nf_unlock", 0}, {"nf_unlock", 0}},      {{"relax", 0}, {"relax", 7}},
      {{"relax", 0xFFFFFFF8}, {"relax", 0}},     {{"relax", 2}, {"nf_lock", 2}},
      {{"nf_unlock", 9}, {"relax", 0x80000005}},
  };
  for (const auto &[first, second] : cases) {
    const std::string what = std::string(first.routine) + "(" + hex(first.arg) + ") then " +
                             second.routine + "(" + hex(second.arg) + ")";
    Machine m(image);
    const int t = m.add_thread(4);
    std::vector<Access> want;
    for (const Call &c : {first, second}) {
      const std::string name = c.routine;
      CallResult r;
      if (name == "relax") {
        m.set_delay_word(c.arg);
        r = m.call(t, "relax", {});
        want.push_back({AccessKind::kLoad, softcpu::kDelayWord, c.arg});
        EXPECT_EQ(r.instructions, relax_instructions(c.arg)) << what;
      } else {
        r = m.call(t, name, {c.arg});
        want.push_back({AccessKind::kStore,
                        name == "nf_lock" ? softcpu::kLockWord : softcpu::kUnlockWord, c.arg});
        EXPECT_EQ(r.instructions, kLockInstructions) << what;
      }
      ASSERT_EQ(r.state, State::kReturned) << what << ": " << r.error;
    }
    expect_accesses(m.accesses(), t, want, what);
  }
}

// Thread identifiers for the multi-thread cases.
const std::array<uint32_t, 3> kTids = {0x80000000, 5, 0xFFFFFFFF};

TEST_F(HwsyncModel, LockstepThreadsStoreInTheOrderTheInterleavingGave) {
  // Threads step one instruction each in turn, in a chosen order. Running the
  // same routine in lockstep, each thread makes its store at the same step
  // of its own call, so the log must list them in that turn order; and each
  // nf_tid before them answers its own thread's identifier.
  std::array<int, 3> order = {0, 1, 2};
  do {
    std::string what = "turn order";
    for (int t : order) what.append(" ").append(std::to_string(t));
    Machine m(image);
    for (uint32_t tid : kTids) m.add_thread(tid);

    for (const char *routine : {"nf_tid", "nf_lock", "nf_unlock"}) {
      m.clear_accesses();
      std::string err;
      for (int t : order) {
        // Each thread its own lock, so none waits for another.
        const std::vector<uint32_t> args = std::string(routine) == "nf_tid"
                                               ? std::vector<uint32_t>{}
                                               : std::vector<uint32_t>{0x100u + unsigned(t)};
        ASSERT_EQ(m.start_call(t, routine, args, m.stack_top(t), {}, err), 0) << err;
      }
      for (bool busy = true; busy;) {
        busy = false;
        for (int t : order) {
          if (m.state(t) != State::kRunning) continue;
          const StepResult s = m.step(t);
          ASSERT_NE(s, StepResult::kFaulted) << what << " " << routine << ": " << m.result(t).error;
          ASSERT_NE(s, StepResult::kBlocked) << what << " " << routine;
          busy = true;
        }
      }
      std::vector<MemAccess> want;
      for (int t : order) {
        const CallResult r = m.result(t);
        ASSERT_EQ(r.state, State::kReturned) << what << " " << routine << ": " << r.error;
        if (std::string(routine) == "nf_tid") {
          EXPECT_EQ(r.value, kTids[t]) << what << ": thread " << t;
          continue;
        }
        MemAccess a;
        a.thread = t;
        a.kind = AccessKind::kStore;
        a.width = 4;
        a.address = std::string(routine) == "nf_lock" ? softcpu::kLockWord : softcpu::kUnlockWord;
        a.value = 0x100u + unsigned(t);
        want.push_back(a);
      }
      const auto &log = m.accesses();
      ASSERT_EQ(log.size(), want.size()) << what << " " << routine << describe(log);
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_TRUE(log[k].thread == want[k].thread && log[k].kind == want[k].kind &&
                    log[k].width == 4 && log[k].address == want[k].address &&
                    log[k].value == want[k].value)
            << what << " " << routine << ": entry " << k << " should be thread " << want[k].thread
            << " at " << hex(want[k].address) << describe(log);
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HwsyncModel, ContendedLockStoreIsMadeOnceAfterTheRelease) {
  // B asks for the lock A holds: its one store waits in the hardware, is
  // logged once when it goes through, and B's call still takes four
  // instructions. nf_lock must not read back, loop or retry.
  Machine m(image);
  const int a = m.add_thread(kTids[0]);
  const int b = m.add_thread(kTids[1]);
  constexpr uint32_t kId = 0xFFFFFFFF;
  std::string err;

  ASSERT_EQ(m.call(a, "nf_lock", {kId}).state, State::kReturned);
  ASSERT_EQ(m.start_call(b, "nf_lock", {kId}, m.stack_top(b), {}, err), 0) << err;
  int blocked = 0;
  for (int k = 0; k < 100; ++k) {
    const StepResult s = m.step(b);
    ASSERT_TRUE(s == StepResult::kExecuted || s == StepResult::kBlocked)
        << "step " << k << ": " << m.result(b).error;
    blocked += s == StepResult::kBlocked;
  }
  EXPECT_GT(blocked, 90) << "B should wait on the held lock";
  EXPECT_EQ(m.state(b), State::kRunning);
  EXPECT_EQ(m.lock_holder(kId), a);

  ASSERT_EQ(m.call(a, "nf_unlock", {kId}).state, State::kReturned);
  const CallResult rb = m.run(b, 100);
  ASSERT_EQ(rb.state, State::kReturned) << rb.error;
  EXPECT_EQ(rb.instructions, kLockInstructions);
  EXPECT_EQ(m.lock_holder(kId), b);

  const auto &log = m.accesses();
  ASSERT_EQ(log.size(), 3u) << describe(log);
  EXPECT_TRUE(log[0].thread == a && log[0].address == softcpu::kLockWord) << describe(log);
  EXPECT_TRUE(log[1].thread == a && log[1].address == softcpu::kUnlockWord) << describe(log);
  EXPECT_TRUE(log[2].thread == b && log[2].address == softcpu::kLockWord) << describe(log);
  for (const auto &e : log) EXPECT_EQ(e.value, kId) << describe(log);
}

TEST_F(HwsyncModel, RandomInterleavingsKeepEveryCallToItsOwnAccess) {
  // Four threads run the same program of calls, stepped in a seeded random
  // order, contending for one shared lock. Each access in the log is
  // attributed to the call whose step made it: every call makes exactly its
  // own one access (nf_tid none), with its own thread and identifier, and
  // the shared lock is taken and released alternately, one holder at a time.
  struct Call {
    const char *routine;
    uint32_t arg;
  };
  constexpr uint32_t kShared = 7;
  constexpr uint32_t kDelay = 0xFFFFFFFB;  // n = 3
  const std::array<uint32_t, 4> tids = {0, 0x80000000, 0xFFFFFFFF, 0x12345};
  auto program = [&](int t) {
    const uint32_t own = 0x8000F000u + unsigned(t);
    return std::vector<Call>{{"nf_tid", 0}, {"nf_lock", kShared},   {"relax", 0},
                             {"nf_tid", 0}, {"nf_unlock", kShared}, {"nf_lock", own},
                             {"relax", 0},  {"nf_unlock", own}};
  };

  for (unsigned seed = 1; seed <= 200; ++seed) {
    const std::string what = "seed " + std::to_string(seed);
    Machine m(image);
    m.set_delay_word(kDelay);
    std::vector<std::vector<Call>> programs;
    std::vector<size_t> next(tids.size(), 0);               // next call to start
    std::vector<std::vector<MemAccess>> made(tids.size());  // accesses of the current call
    for (size_t t = 0; t < tids.size(); ++t) {
      m.add_thread(tids[t]);
      programs.push_back(program(int(t)));
    }
    std::mt19937 rng(seed);
    std::string err;
    size_t finished = 0;

    // Checks a returned call against what it must have done.
    auto check_call = [&](int t, const Call &c) {
      const CallResult r = m.result(t);
      const std::string name = c.routine;
      const std::string ctx = what + ", thread " + std::to_string(t) + " " + name;
      std::vector<Access> want;
      if (name == "nf_tid") {
        EXPECT_EQ(r.value, tids[t]) << ctx;
        EXPECT_EQ(r.instructions, kTidInstructions) << ctx;
      } else if (name == "relax") {
        want.push_back({AccessKind::kLoad, softcpu::kDelayWord, kDelay});
        EXPECT_EQ(r.instructions, relax_instructions(kDelay)) << ctx;
      } else {
        want.push_back({AccessKind::kStore,
                        name == "nf_lock" ? softcpu::kLockWord : softcpu::kUnlockWord, c.arg});
        EXPECT_EQ(r.instructions, kLockInstructions) << ctx;
      }
      expect_only_scratch_changed(r, ctx);
      expect_accesses(made[t], t, want, ctx);
    };

    for (int steps = 0; finished < tids.size(); ++steps) {
      ASSERT_LT(steps, 100000) << what << ": no progress";
      const int t = int(rng() % tids.size());
      if (m.state(t) != State::kRunning) {
        if (next[t] == programs[t].size()) continue;
        const Call &c = programs[t][next[t]];
        const std::vector<uint32_t> args =
            std::string(c.routine) == "nf_tid" || std::string(c.routine) == "relax"
                ? std::vector<uint32_t>{}
                : std::vector<uint32_t>{c.arg};
        ASSERT_EQ(m.start_call(t, c.routine, args, m.stack_top(t), {}, err), 0) << err;
        made[t].clear();
      }
      const size_t before = m.accesses().size();
      const StepResult s = m.step(t);
      ASSERT_NE(s, StepResult::kFaulted) << what << ": " << m.result(t).error;
      for (size_t k = before; k < m.accesses().size(); ++k) made[t].push_back(m.accesses()[k]);
      if (s == StepResult::kReturned) {
        check_call(t, programs[t][next[t]]);
        if (++next[t] == programs[t].size()) ++finished;
      }
    }

    // The shared lock alternates between taking and releasing by the same
    // thread; every own lock is taken and released once.
    std::optional<int> holder;
    int shared_takes = 0;
    for (const auto &a : m.accesses()) {
      if (a.value != kShared) continue;
      if (a.address == softcpu::kLockWord) {
        EXPECT_FALSE(holder.has_value()) << what << ": taken while held" << describe(m.accesses());
        holder = a.thread;
        ++shared_takes;
      } else if (a.address == softcpu::kUnlockWord) {
        EXPECT_EQ(holder, a.thread) << what << ": released by another" << describe(m.accesses());
        holder.reset();
      }
    }
    EXPECT_EQ(shared_takes, int(tids.size())) << what;
    // 8 calls a thread, two of them nf_tid without access.
    EXPECT_EQ(m.accesses().size(), tids.size() * 6) << what;
    if (HasFailure()) break;  // one failing seed says enough
  }
}

}  // namespace
