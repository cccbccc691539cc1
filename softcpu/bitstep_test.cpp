// The shift routines of all three builds, run on the soft-processor model
// and checked against host references written from the routines' stated
// results.
#include <stdint.h>
#include <stdio.h>

#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/softcpu-model/softcpu.hpp"

namespace {

using softcpu::CallResult;
using softcpu::Machine;
using softcpu::State;

// Reproducible 32-bit random words.
struct Rng {
  std::mt19937 engine;
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
};

// --- host references ---------------------------------------------------------

uint32_t ref_lshift(uint32_t value, int32_t count) {
  if (count <= 0) return value;
  if (count >= 32) return 0;
  return value << count;
}

// For a zero divisor, the result the routine documents: 1 for a zero
// dividend, 0xFFFFFFFF otherwise.
uint32_t ref_div_rshift(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) return dividend == 0 ? 1 : 0xFFFFFFFFu;
  return dividend / divisor;
}

// 2^count, wrapping to 0 from count 32 on, as the routines' doubling does.
uint32_t power_of_two(int64_t count) {
  if (count <= 0) return 1;
  return count >= 32 ? 0 : 1u << count;
}

uint32_t ref_lrshift(uint32_t value, uint32_t count) {
  return ref_div_rshift(value, power_of_two(count));
}

// Negative values give -(m div 2^count) - 1 with m = -value unsigned.
uint32_t ref_arshift(uint32_t value, int32_t count) {
  const bool negative = (value & 0x80000000u) != 0;
  const uint32_t m = negative ? 0u - value : value;
  const uint32_t q = ref_div_rshift(m, power_of_two(count));
  return negative ? 0u - q - 1 : q;
}

// --- the builds ----------------------------------------------------------------

struct Build {
  const char *suffix;
  const char *image;
  softcpu::Rules rules;
};

const Build kBuilds[] = {
    {"", BITSTEP_IMAGE, {false}},
    {"_wsll", BITSTEP_WSLL_IMAGE, {true}},
    {"_wsll1", BITSTEP_WSLL1_IMAGE, {false}},
};

enum Routine { kLshift, kDivRshift, kLrshift, kArshift };
const char *const kRoutineNames[] = {"lshift", "div_rshift", "lrshift", "arshift"};

uint32_t reference(Routine r, uint32_t a, uint32_t b) {
  switch (r) {
    case kLshift:
      return ref_lshift(a, static_cast<int32_t>(b));
    case kDivRshift:
      return ref_div_rshift(a, b);
    case kLrshift:
      return ref_lrshift(a, b);
    default:
      return ref_arshift(a, static_cast<int32_t>(b));
  }
}

// Registers a shift routine may change; everything else must come back.
bool may_change(int reg) {
  using namespace softcpu;
  return reg == kRa || reg == kFp || reg == kV0 || reg == kV1 || (reg >= kA0 && reg <= kA3) ||
         (reg >= kT0 && reg <= kT3);
}

// Deepest stack use of any routine: arshift's frame (8), its shift call's
// saved set (48), lrshift's frame (8), div_rshift's frame (256) and, in the
// plain build, the saved set of a table-offset shift call (48).
constexpr uint32_t kDivFrameBytes = 256;
constexpr uint32_t kShiftCallBytes = 48;
constexpr uint32_t kMaxStackBytes = 8 + kShiftCallBytes + 8 + kDivFrameBytes + kShiftCallBytes;

std::string describe(const Build &b, Routine r, uint32_t x, uint32_t y) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s%s(0x%08x, 0x%08x)", kRoutineNames[r], b.suffix, x, y);
  return buf;
}

class BuildTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(softcpu::load_image(GetParam().image, image_, err), 0) << err;
  }

  std::string name(Routine r) const { return std::string(kRoutineNames[r]) + GetParam().suffix; }

  // Calls routine r on thread 0 and checks what every call must
  // keep: it returns, changes only the contract's registers (so sp and k0
  // come back), and touches only word-sized memory inside its stack.
  uint32_t call(Machine &m, Routine r, uint32_t x, uint32_t y, uint64_t *instructions = nullptr) {
    if (m.thread_count() == 0) m.add_thread(0xC0DE0000u);
    const int t = 0;
    const std::string what = describe(GetParam(), r, x, y);
    m.clear_accesses();
    const CallResult res = m.call(t, name(r), {x, y}, GetParam().rules);
    EXPECT_EQ(res.state, State::kReturned) << what << ": " << res.error;
    for (const softcpu::RegChange &c : res.changed)
      EXPECT_TRUE(may_change(c.reg)) << what << " changed " << softcpu::reg_name(c.reg)
                                     << " from 0x" << std::hex << c.before << " to 0x" << c.after;
    const uint32_t top = m.stack_top(t);
    for (const softcpu::MemAccess &a : m.accesses()) {
      EXPECT_TRUE(a.address < top && a.address >= top - kMaxStackBytes && a.width == 4)
          << what << " accessed 0x" << std::hex << a.address << " (stack top 0x" << top << ")";
    }
    if (instructions) *instructions = res.instructions;
    return res.value;
  }

  softcpu::Image image_;
};

// --- edge cases, one table for every build ---------------------------------------

struct Case {
  Routine routine;
  uint32_t x, y, expected;
};

constexpr uint32_t neg(int64_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(-v));
}

const Case kEdgeCases[] = {
    {kLshift, 0x12345678, 0, 0x12345678},
    {kLshift, 0x12345678, neg(3), 0x12345678},
    {kLshift, 1, 31, 0x80000000},
    {kLshift, 0xC0000000, 1, 0x80000000},
    {kLshift, 0xFFFFFFFF, 32, 0},
    {kLshift, 1, 33, 0},
    {kLshift, 0xFFFFFFFF, 1000, 0},
    {kDivRshift, 0xFFFFFFFF, 1, 0xFFFFFFFF},
    {kDivRshift, 1234, 1, 1234},
    {kDivRshift, 6, 7, 0},
    {kDivRshift, 7, 7, 1},
    {kDivRshift, 0, 7, 0},
    {kDivRshift, 0xFFFFFFFF, 0x80000000, 1},
    {kDivRshift, 0x7FFFFFFF, 0x80000000, 0},
    {kDivRshift, 0xFFFFFFFF, 3, 0x55555555},
    {kDivRshift, 0x80000000, 2, 0x40000000},
    {kDivRshift, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {kDivRshift, 0xFFFFFFFE, 0xFFFFFFFF, 0},
    {kLrshift, 0x87654321, 0, 0x87654321},
    {kLrshift, 0xFFFFFFFF, 1, 0x7FFFFFFF},
    {kLrshift, 0x80000000, 31, 1},
    {kLrshift, 0x7FFFFFFF, 31, 0},
    {kLrshift, 0xFFFFFFFF, 31, 1},
    {kArshift, 5, 1, 2},
    {kArshift, 0x7FFFFFFF, 31, 0},
    {kArshift, 5, neg(1), 5},
    {kArshift, neg(1), 0, neg(2)},
    {kArshift, neg(7), 1, neg(4)},
    {kArshift, neg(8), 1, neg(5)},
    {kArshift, neg(8), 2, neg(3)},
    {kArshift, neg(16), 1, neg(9)},
    {kArshift, 0x80000000, 31, neg(2)},
    {kArshift, 0x80000000, 0, 0x7FFFFFFF},
    {kArshift, neg(8), neg(3), neg(9)},
};

TEST_P(BuildTest, EdgeCases) {
  Machine m(image_);
  m.set_recording(true);
  for (const Case &c : kEdgeCases) {
    const uint32_t got = call(m, c.routine, c.x, c.y);
    EXPECT_EQ(got, c.expected) << describe(GetParam(), c.routine, c.x, c.y) << " gave 0x"
                               << std::hex << got << ", expected 0x" << c.expected;
  }
  // arshift(-1, n) is -1 for every n from 1 to 31.
  for (uint32_t n = 1; n <= 31; ++n)
    EXPECT_EQ(call(m, kArshift, 0xFFFFFFFF, n), 0xFFFFFFFFu) << "arshift(-1, " << n << ")";
}

// Out-of-range inputs end, stay inside the stack and give the results the
// source documents; the tables never grow past entry 31, so nothing lands
// above div_rshift's frame.
TEST_P(BuildTest, OutOfRangeInputsEndInsideTheFrame) {
  const Case cases[] = {
      {kDivRshift, 0, 0, 1},
      {kDivRshift, 1, 0, 0xFFFFFFFF},
      {kDivRshift, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {kLrshift, 0, 32, 1},
      {kLrshift, 5, 32, 0xFFFFFFFF},
      {kLrshift, 0xFFFFFFFF, 33, 0xFFFFFFFF},
      {kLrshift, 0x80000000, 1000, 0xFFFFFFFF},
      {kArshift, 5, 32, 0xFFFFFFFF},
      {kArshift, 0, 40, 1},
      {kArshift, neg(5), 32, 0},
      {kArshift, 0x80000000, 1000, 0},
  };
  Machine m(image_);
  for (const Case &c : cases) {
    const std::string what = describe(GetParam(), c.routine, c.x, c.y);
    EXPECT_EQ(call(m, c.routine, c.x, c.y), c.expected) << what;
    EXPECT_EQ(c.expected, reference(c.routine, c.x, c.y)) << what;
  }
  // A direct call: div_rshift's frame is the 256 bytes below the stack top
  // (entry 32 of the bit table would be the word at the top); a plain-build
  // shift call saves 48 more below it.
  for (uint32_t dividend : {0u, 1u, 0xFFFFFFFFu}) {
    const int t = m.add_thread(1);
    m.clear_accesses();
    const CallResult r = m.call(t, name(kDivRshift), {dividend, 0}, GetParam().rules);
    ASSERT_EQ(r.state, State::kReturned) << r.error;
    const uint32_t top = m.stack_top(t);
    for (const softcpu::MemAccess &a : m.accesses())
      EXPECT_TRUE(a.address >= top - kDivFrameBytes - kShiftCallBytes && a.address < top)
          << "div_rshift(0x" << std::hex << dividend << ", 0) touched 0x" << a.address
          << ", stack top 0x" << top;
  }
}

// A few hundred random inputs within the limits, against the references;
// every call also checks the register contract and the stack.
TEST_P(BuildTest, RandomInputsMatchTheReference) {
  Rng rng(20261220);
  // Values of every magnitude: a random word cut to a random bit length.
  auto word = [&] {
    const uint32_t bits = rng() % 33;
    const uint32_t v = rng();
    return bits == 32 ? v : v & ((1u << bits) - 1);
  };
  Machine m(image_);
  for (int i = 0; i < 150; ++i) {
    const uint32_t x = word();
    uint32_t divisor = word();
    if (divisor == 0) divisor = 1;
    const Case cases[] = {
        {kLshift, x, static_cast<uint32_t>(static_cast<int32_t>(rng() % 80) - 40), 0},
        {kDivRshift, x, divisor, 0},
        {kLrshift, x, rng() % 32, 0},
        {kArshift, x, static_cast<uint32_t>(static_cast<int32_t>(rng() % 40) - 8), 0},
    };
    for (const Case &c : cases) {
      const uint32_t want = reference(c.routine, c.x, c.y);
      const uint32_t got = call(m, c.routine, c.x, c.y);
      ASSERT_EQ(got, want) << describe(GetParam(), c.routine, c.x, c.y) << " gave 0x" << std::hex
                           << got << ", expected 0x" << want;
    }
  }
}

// Several hardware threads inside div_rshift at once (and two more in the
// right shifts that call it), interleaved instruction by instruction in a
// scrambled order, each on its own stack.
TEST_P(BuildTest, InterleavedThreadsEachGetTheirOwnQuotient) {
  const Case calls[] = {
      {kDivRshift, 0xFFFFFFFF, 3, 0x55555555}, {kDivRshift, 1000000, 7, 142857},
      {kDivRshift, 0x80000000, 2, 0x40000000}, {kDivRshift, 12345, 12346, 0},
      {kDivRshift, 0xDEADBEEF, 1, 0xDEADBEEF}, {kArshift, neg(1000), 3, neg(126)},
      {kLrshift, 0xDEADBEEF, 4, 0x0DEADBEE},
  };
  Machine m(image_);
  std::string err;
  std::vector<int> threads;
  for (const Case &c : calls) {
    const int t = m.add_thread(0x100u + static_cast<uint32_t>(threads.size()));
    ASSERT_EQ(m.start_call(t, name(c.routine), {c.x, c.y}, m.stack_top(t), GetParam().rules, err),
              0)
        << err;
    threads.push_back(t);
  }
  Rng rng(7);
  size_t running = threads.size();
  uint64_t switches = 0;
  int last = -1;
  while (running > 0) {
    const int t = threads[rng() % threads.size()];
    const softcpu::StepResult s = m.step(t);
    if (s == softcpu::StepResult::kNotRunning) continue;
    ASSERT_NE(s, softcpu::StepResult::kFaulted) << m.result(t).error;
    if (t != last) ++switches, last = t;
    if (s == softcpu::StepResult::kReturned) --running;
  }
  EXPECT_GT(switches, 100u);  // the calls really overlapped
  for (size_t i = 0; i < threads.size(); ++i) {
    const CallResult r = m.result(threads[i]);
    const Case &c = calls[i];
    EXPECT_EQ(r.value, c.expected)
        << "thread " << i << ": " << describe(GetParam(), c.routine, c.x, c.y);
    for (const softcpu::RegChange &c : r.changed)
      EXPECT_TRUE(may_change(c.reg)) << "thread " << i << " changed " << softcpu::reg_name(c.reg);
  }
  for (const softcpu::MemAccess &a : m.accesses()) {
    const uint32_t top = m.stack_top(a.thread);
    EXPECT_TRUE(a.address < top && a.address >= top - kMaxStackBytes)
        << "thread " << a.thread << " accessed 0x" << std::hex << a.address;
  }
}

void PrintTo(const Build &b, std::ostream *os) {
  *os << "bitstep" << b.suffix;
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, BuildTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build> &info) {
                           return std::string("bitstep") + info.param.suffix;
                         });

// The three builds return the same word for the same inputs, and the
// cheaper table offsets of the suffixed builds show in the counts.
TEST(BitstepBuilds, AgreeWordForWordAndSuffixedBuildsAreCheaper) {
  std::vector<softcpu::Image> images(3);
  std::string err;
  for (int b = 0; b < 3; ++b)
    ASSERT_EQ(softcpu::load_image(kBuilds[b].image, images[b], err), 0) << err;
  Rng rng(99);
  for (int i = 0; i < 60; ++i) {
    const uint32_t x = rng() >> (rng() % 32);
    const uint32_t y[] = {rng() % 40, (rng() >> (rng() % 32)) | 1, rng() % 32, rng() % 32};
    for (int r = kLshift; r <= kArshift; ++r) {
      uint32_t results[3];
      uint64_t counts[3];
      for (int b = 0; b < 3; ++b) {
        Machine m(images[b]);
        m.set_recording(false);
        const int t = m.add_thread(0);
        const CallResult res = m.call(t, kRoutineNames[r] + std::string(kBuilds[b].suffix),
                                      {x, y[r]}, kBuilds[b].rules);
        ASSERT_EQ(res.state, State::kReturned) << res.error;
        results[b] = res.value;
        counts[b] = res.instructions;
      }
      const std::string what = describe(kBuilds[0], static_cast<Routine>(r), x, y[r]);
      EXPECT_EQ(results[1], results[0]) << what << " _wsll differs";
      EXPECT_EQ(results[2], results[0]) << what << " _wsll1 differs";
      if (r == kLshift) {
        EXPECT_EQ(counts[1], counts[0]) << what;  // no table in lshift
        EXPECT_EQ(counts[2], counts[0]) << what;
      } else {
        // One instruction per offset against two, against a whole shift call.
        EXPECT_LT(counts[1], counts[2]) << what;
        EXPECT_LT(counts[2], counts[0]) << what;
      }
    }
  }
}

// The highest table entry div_rshift fills: the doubling pass goes on while
// the top multiple is below the dividend, has bit 31 clear and is not entry
// 31 (the last test only matters for a zero divisor).
int top_index(uint32_t dividend, uint32_t divisor) {
  int top = 0;
  for (uint32_t multiple = divisor; multiple < dividend && !(multiple & 0x80000000u) && top < 31;
       multiple += multiple)
    ++top;
  return top;
}

// Every table access at a computed index pays for its offset the build's
// way, so the builds' counts differ by exactly that price per offset: the
// doubling pass forms one offset per filled entry above 0, the subtraction
// pass one per entry it visits.  In _wsll an offset is one sll, in _wsll1
// two additions, in the plain build a whole shift call of lshift(index, 2).
// The sign test of arshift is the plain lrshift in every build and cancels.
TEST(BitstepBuilds, EveryTableAccessPaysTheBuildsOffsetPrice) {
  std::vector<softcpu::Image> images(3);
  std::string err;
  for (int b = 0; b < 3; ++b)
    ASSERT_EQ(softcpu::load_image(kBuilds[b].image, images[b], err), 0) << err;
  auto count = [&](int b, Routine r, uint32_t x, uint32_t y) -> uint64_t {
    Machine m(images[b]);
    m.set_recording(false);
    const CallResult res =
        m.call(m.add_thread(0), kRoutineNames[r] + std::string(kBuilds[b].suffix), {x, y},
               kBuilds[b].rules);
    EXPECT_EQ(res.state, State::kReturned) << describe(kBuilds[b], r, x, y) << ": " << res.error;
    return res.instructions;
  };
  // A shift call around lshift: 11 registers set aside and 11 taken back,
  // sp moved down and up, the two arguments, the jal and the word after it
  // that runs on return.
  constexpr uint64_t kShiftCallOverhead = 11 + 11 + 2 + 2 + 2;
  const uint64_t plain_offset = kShiftCallOverhead + count(0, kLshift, 7, 2);
  const uint64_t wsll_offset = 1, wsll1_offset = 2;

  const struct {
    Routine routine;
    uint32_t x, y;
  } cases[] = {
      {kDivRshift, 0xFFFFFFFF, 1}, {kDivRshift, 0xFFFFFFFF, 3},
      {kDivRshift, 1000, 7},       {kDivRshift, 6, 7},
      {kDivRshift, 0, 7},          {kDivRshift, 0xFFFFFFFF, 0x80000000},
      {kDivRshift, 0x12345678, 0}, {kLrshift, 0x89ABCDEF, 0},
      {kLrshift, 0x89ABCDEF, 1},   {kLrshift, 0x89ABCDEF, 16},
      {kLrshift, 0x89ABCDEF, 31},  {kArshift, neg(0x76543210), 16},
      {kArshift, 0x76543210, 1},   {kArshift, neg(1), 31},
      {kArshift, neg(8), 0},       {kArshift, 5, neg(1)},
      {kArshift, 0x80000000, 31},
  };
  for (const auto &c : cases) {
    // The dividend and divisor of the build's own div_rshift.
    uint32_t dividend = c.x, divisor = c.y;
    if (c.routine == kLrshift) divisor = power_of_two(c.y);
    if (c.routine == kArshift) {
      dividend = (c.x & 0x80000000u) ? 0u - c.x : c.x;
      divisor = power_of_two(static_cast<int32_t>(c.y));
    }
    const uint64_t offsets = 2 * uint64_t(top_index(dividend, divisor)) + 1;
    const uint64_t plain = count(0, c.routine, c.x, c.y);
    const uint64_t wsll = count(1, c.routine, c.x, c.y);
    const uint64_t wsll1 = count(2, c.routine, c.x, c.y);
    const std::string what =
        describe(kBuilds[0], c.routine, c.x, c.y) + ", " + std::to_string(offsets) + " offsets";
    EXPECT_EQ(wsll1 - wsll, offsets * (wsll1_offset - wsll_offset)) << what;
    EXPECT_EQ(plain - wsll, offsets * (plain_offset - wsll_offset)) << what;
  }
}

// A shift call inside a routine (the table offsets of the plain div_rshift,
// the sign test of arshift) changes nothing in the calling code but v0: the
// saved set comes back whole, even the registers the caller does not use.
// Seen from the model: a block that a routine pushes on the stack anywhere
// but at its entry is a shift call's saved set; when sp comes back above it,
// every register but v0 must hold what it held before the push.
TEST_P(BuildTest, ShiftCallsInsideTheRoutinesChangeOnlyTheResult) {
  std::set<uint32_t> entries;
  for (const auto &[symbol, address] : image_.symbols) entries.insert(address);
  const bool plain = GetParam().suffix[0] == 0;
  const struct {
    Routine routine;
    uint32_t x, y;
  } cases[] = {
      {kDivRshift, 0xFFFFFFFF, 3}, {kDivRshift, 1000, 7},      {kDivRshift, 6, 7},
      {kArshift, neg(1000), 3},    {kArshift, 0x76543210, 16}, {kLrshift, 0xDEADBEEF, 4},
  };
  for (const auto &c : cases) {
    const std::string what = describe(GetParam(), c.routine, c.x, c.y);
    Machine m(image_);
    const int t = m.add_thread(0);
    std::string err;
    ASSERT_EQ(m.start_call(t, name(c.routine), {c.x, c.y}, m.stack_top(t), GetParam().rules, err),
              0)
        << err;
    struct Push {
      uint32_t sp;
      bool shift_call;
      uint32_t regs[32];
    };
    std::vector<Push> pushes;
    int shift_calls = 0;
    for (softcpu::StepResult s = softcpu::StepResult::kExecuted;
         s == softcpu::StepResult::kExecuted;) {
      Push before{m.reg(t, softcpu::kSp), entries.count(m.pc(t)) == 0, {}};
      for (int r = 0; r < 32; ++r) before.regs[r] = m.reg(t, r);
      s = m.step(t);
      ASSERT_NE(s, softcpu::StepResult::kFaulted) << what << ": " << m.result(t).error;
      const uint32_t sp = m.reg(t, softcpu::kSp);
      if (sp < before.sp) pushes.push_back(before);
      while (!pushes.empty() && sp >= pushes.back().sp) {
        const Push &p = pushes.back();
        if (p.shift_call) {
          ++shift_calls;
          for (int r = 1; r < 32; ++r) {
            if (r == softcpu::kV0) continue;
            EXPECT_EQ(m.reg(t, r), p.regs[r])
                << what << ": a shift call changed " << softcpu::reg_name(r);
          }
        }
        pushes.pop_back();
      }
    }
    ASSERT_EQ(m.state(t), State::kReturned) << what << ": " << m.result(t).error;
    // In the plain build one shift call per table offset; arshift's sign
    // test is a shift call to the plain lrshift, whose division by 2^31
    // forms one offset the plain way.
    const int offsets = 2 * top_index(c.routine == kArshift && (c.x & 0x80000000u) ? 0u - c.x : c.x,
                                      c.routine == kDivRshift ? c.y : power_of_two(c.y)) +
                        1;
    const int expected = (plain ? offsets : 0) + (c.routine == kArshift ? 2 : 0);
    EXPECT_EQ(shift_calls, expected) << what;
  }
}

}  // namespace
