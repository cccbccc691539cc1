// The linked routines, run by the model's predecoded path and by step()
// alone: the shift routines of the three builds and the hwsync primitives
// must give the same results, counts, registers and access logs either way,
// and softcpu-run the same output.
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/softcpu.hpp"
#include "tests/support/testkit.hpp"

namespace {

using namespace softcpu;

const std::string kImageDir = SOFTCPU_IMAGE_DIR;

struct Outcome {
  CallResult result;
  std::vector<MemAccess> accesses;
};

// Calls `routine` on thread 0 of a fresh machine; when `held_lock` is
// given, thread 1 holds that hardware lock first.
Outcome call(const Image &image, bool fast, const std::string &routine,
             const std::vector<uint32_t> &args, Rules rules, uint64_t limit,
             uint32_t delay_word = 0, std::optional<uint32_t> held_lock = {}) {
  Machine m(image);
  m.set_fast_path(fast);
  m.set_delay_word(delay_word);
  const int t = m.add_thread(0x80000005);
  if (held_lock) {
    const int other = m.add_thread(9);
    EXPECT_EQ(m.call(other, "nf_lock", {*held_lock}).state, State::kReturned);
    m.clear_accesses();
  }
  std::string err;
  Outcome r;
  if (m.start_call(t, routine, args, m.stack_top(t), rules, err) != 0) {
    r.result.error = err;
    return r;
  }
  r.result = m.run(t, limit);
  r.accesses = m.accesses();
  return r;
}

void expect_same(const Outcome &fast, const Outcome &step, const std::string &what) {
  EXPECT_EQ(fast.result.state, step.result.state) << what;
  EXPECT_EQ(fast.result.value, step.result.value) << what;
  EXPECT_EQ(fast.result.instructions, step.result.instructions) << what;
  EXPECT_EQ(fast.result.error, step.result.error) << what;
  ASSERT_EQ(fast.result.changed.size(), step.result.changed.size()) << what;
  for (size_t i = 0; i < fast.result.changed.size(); ++i) {
    EXPECT_EQ(fast.result.changed[i].reg, step.result.changed[i].reg) << what;
    EXPECT_EQ(fast.result.changed[i].after, step.result.changed[i].after) << what;
  }
  ASSERT_EQ(fast.accesses.size(), step.accesses.size()) << what;
  for (size_t i = 0; i < fast.accesses.size(); ++i) {
    const MemAccess &a = fast.accesses[i], &b = step.accesses[i];
    EXPECT_TRUE(a.pc == b.pc && a.address == b.address && a.width == b.width && a.kind == b.kind &&
                a.value == b.value && a.thread == b.thread)
        << what << ": access " << i;
  }
}

// Every routine of every build at the inputs of the README's table, the
// edge cases and the out-of-range counts, with limits that end some calls
// inside their loops.
TEST(BothPaths, ShiftRoutinesOfEveryBuildAgree) {
  const struct {
    const char *image, *suffix;
    bool sll2;
  } builds[] = {{"bitstep.elf", "", false},
                {"bitstep_wsll.elf", "_wsll", true},
                {"bitstep_wsll1.elf", "_wsll1", false}};
  const struct {
    const char *routine;
    uint32_t a, b;
  } calls[] = {
      {"lshift", 0x89ABCDEF, 1},
      {"lshift", 0x89ABCDEF, 31},
      {"lshift", 1, 0xFFFFFFFD},
      {"lshift", 0xFFFFFFFF, 1000},
      {"div_rshift", 1000, 7},
      {"div_rshift", 0xFFFFFFFF, 3},
      {"div_rshift", 0xFFFFFFFF, 0x80000000},
      {"div_rshift", 0, 0},
      {"div_rshift", 1, 0},
      {"lrshift", 0x89ABCDEF, 1},
      {"lrshift", 0x89ABCDEF, 16},
      {"lrshift", 0x89ABCDEF, 31},
      {"lrshift", 5, 32},
      {"lrshift", 0x80000000, 1000},
      {"arshift", 0x76543210, 16},
      {"arshift", 0x89ABCDF0, 16},
      {"arshift", 0x89ABCDF0, 1},
      {"arshift", 0xFFFFFFFF, 31},
      {"arshift", 0x80000000, 0},
      {"arshift", 0xFFFFFFF8, 0xFFFFFFFD},
      {"arshift", 5, 40},
  };
  for (const auto &b : builds) {
    Image image;
    std::string err;
    ASSERT_EQ(load_image(kImageDir + "/" + b.image, image, err), 0) << err;
    for (const auto &c : calls) {
      const std::string routine = c.routine + std::string(b.suffix);
      char what[96];
      snprintf(what, sizeof what, "%s(0x%08x, 0x%08x)", routine.c_str(), c.a, c.b);
      const Outcome step = call(image, false, routine, {c.a, c.b}, Rules{b.sll2}, 200'000'000);
      ASSERT_EQ(step.result.state, State::kReturned) << what << ": " << step.result.error;
      expect_same(call(image, true, routine, {c.a, c.b}, Rules{b.sll2}, 200'000'000), step, what);
      // Stopped part way, at a few points of the call.
      for (uint64_t limit :
           {uint64_t(1), step.result.instructions / 3, step.result.instructions - 1}) {
        if (limit == 0) continue;
        const std::string where = std::string(what) + " limit " + std::to_string(limit);
        const Outcome stopped = call(image, false, routine, {c.a, c.b}, Rules{b.sll2}, limit);
        EXPECT_EQ(stopped.result.state, State::kFaulted) << where;
        expect_same(call(image, true, routine, {c.a, c.b}, Rules{b.sll2}, limit), stopped, where);
      }
    }
  }
}

// The hardware words go through step() from the fast path and back: each
// primitive, relax at every delay value, and a lock another thread holds.
TEST(BothPaths, HwsyncPrimitivesAgree) {
  Image image;
  std::string err;
  ASSERT_EQ(load_image(kImageDir + "/hwsync.elf", image, err), 0) << err;
  const struct {
    const char *routine;
    uint32_t arg, delay;
    std::optional<uint32_t> held;
    const char *error;  // nullptr: it returns
  } calls[] = {
      {"nf_tid", 0, 0, {}, nullptr},
      {"nf_lock", 0xFFFFFFFF, 0, {}, nullptr},
      {"nf_unlock", 0, 0, {}, nullptr},
      {"nf_unlock", 42, 0, 42, nullptr},
      {"relax", 0, 0, {}, nullptr},
      {"relax", 0, 0xFFFFFFF8, {}, nullptr},
      {"relax", 0, 3, {}, nullptr},
      {"relax", 0, 7, {}, nullptr},
      {"nf_lock", 42, 0, 42, "waits for hardware lock 0x0000002a held by thread 1 (run alone)"},
      {"nf_lock", 43, 0, 42, nullptr},
  };
  for (const auto &c : calls) {
    char what[96];
    snprintf(what, sizeof what, "%s(0x%x), delay word %u", c.routine, c.arg, c.delay);
    const Outcome step = call(image, false, c.routine, {c.arg}, {}, 1000, c.delay, c.held);
    if (c.error) {
      EXPECT_NE(step.result.error.find(c.error), std::string::npos)
          << what << ": " << step.result.error;
    } else {
      EXPECT_EQ(step.result.state, State::kReturned) << what << ": " << step.result.error;
    }
    expect_same(call(image, true, c.routine, {c.arg}, {}, 1000, c.delay, c.held), step, what);
  }
}

// softcpu-run prints the same with QM_SOFTCPU_STEP_ONLY set, which runs
// every instruction through step().
TEST(BothPaths, SoftcpuRunPrintsTheSameEitherWay) {
  const std::string plain = kImageDir + "/bitstep.elf", wsll = kImageDir + "/bitstep_wsll.elf";
  for (const std::string &args :
       {plain + " lrshift 0x89ABCDEF 16 -v", plain + " arshift -8 1",
        "--allow-sll2 " + wsll + " div_rshift_wsll 0xFFFFFFFF 3", wsll + " div_rshift_wsll 9 3",
        "-n 1000001 " + plain + " lrshift 1 -1", kImageDir + "/hwsync.elf relax -d 0x15 -v"}) {
    std::vector<std::string> argv = {testkit::program_path("softcpu-run")};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    testkit::RunOptions options;
    options.stderr_to_stdout = true;
    options.timeout_seconds = 60;
    const testkit::RunResult fast = testkit::run_program(argv, options);
    options.env = {"QM_SOFTCPU_STEP_ONLY=1"};
    const testkit::RunResult step = testkit::run_program(argv, options);
    EXPECT_EQ(fast.status, step.status) << args;
    EXPECT_EQ(fast.out, step.out) << args;
    EXPECT_NE(fast.out.find("instructions"), std::string::npos) << args << ": " << fast.out;
  }
}

}  // namespace
