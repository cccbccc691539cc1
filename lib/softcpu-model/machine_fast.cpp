// run()'s fast path: the thread's code executed from predecoded words
// (fast_decode.hpp) with one indirect jump from each operation to the next
// (GCC's labels as values, which clang takes too), and no search of the
// code ranges, no bounds-checked lookup and no message per instruction.
//
// Whatever is not certain to behave the same every time it runs goes back
// to step() before it has changed anything: the word is counted by step(),
// not here.  The operations here therefore only touch registers and plain
// RAM, and they record their accesses the way step() does.
#include <stdlib.h>

#include <algorithm>

#include "lib/softcpu-model/softcpu.hpp"

namespace softcpu {
namespace {

inline uint32_t load_be(const uint8_t *p, uint32_t width) {
  if (width == 1) return p[0];
  if (width == 2) return uint32_t(p[0]) << 8 | p[1];
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be(uint8_t *p, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

inline bool adds_overflow(uint32_t a, uint32_t b, uint32_t sum) {
  return ((~(a ^ b) & (a ^ sum)) >> 31) != 0;
}

}  // namespace

void Machine::forget_decoded(uint32_t address, uint32_t width) {
  if (!decoded_) return;
  const uint64_t begin = address, end = uint64_t(address) + width;
  const uint64_t span_end = decoded_base_ + 4 * uint64_t(decoded_entries_);
  if (end <= decoded_base_ || begin >= span_end) return;
  uint64_t first = (std::max<uint64_t>(begin, decoded_base_) - decoded_base_) / 4;
  if (first > 0) --first;  // the word before may be fused with the first
  const uint64_t last = (std::min(end, span_end) - 1 - decoded_base_) / 4;
  for (uint64_t i = first; i <= last; ++i) decoded_[i] = FastInsn{};
}

uint64_t Machine::run_fast(Thread &th, int t, uint64_t budget) {
  if (decoded_entries_ == 0) return 0;
  if (!decoded_) {
    decoded_.reset(static_cast<FastInsn *>(calloc(decoded_entries_, sizeof(FastInsn))));
    if (!decoded_) return 0;  // no memory for it: step() runs everything
  }
  const uint32_t start = th.pc - decoded_base_;
  if ((start & 3) != 0 || start / 4 >= decoded_entries_) return 0;

  FastInsn *const table = decoded_.get();
  const FastInsn *ip = table + start / 4;
  uint8_t *const ram = ram_.get();
  uint32_t *const R = th.regs;
  const uint32_t base = decoded_base_, entries = decoded_entries_;
  const uint32_t guard_begin = guard_begin_, guard_end = guard_end_;
  uint64_t left = budget;

  // In the order of FastOp.
  static const void *const kHandlers[kFastOpCount] = {
      &&undecoded,   &&hand_back,    &&op_nop,       &&op_move,     &&op_addu,     &&op_subu,
      &&op_and,      &&op_or,        &&op_xor,       &&op_nor,      &&op_slt,      &&op_sltu,
      &&op_add,      &&op_sub,       &&op_addiu,     &&op_addi,     &&op_slti,     &&op_sltiu,
      &&op_andi,     &&op_ori,       &&op_xori,      &&op_const,    &&op_sll2,     &&op_jr,
      &&op_jalr,     &&op_goto,      &&op_goto_link, &&op_beq,      &&op_bne,      &&op_blez,
      &&op_bgtz,     &&op_bltz,      &&op_bgez,      &&op_bltzal,   &&op_bgezal,   &&op_lb,
      &&op_lbu,      &&op_lh,        &&op_lhu,       &&op_lw,       &&op_sb,       &&op_sh,
      &&op_sw,       &&op_slt_bne,   &&op_slt_beq,   &&op_sltu_bne, &&op_sltu_beq, &&op_slti_bne,
      &&op_slti_beq, &&op_sltiu_bne, &&op_sltiu_beq,
  };
  static_assert(sizeof kHandlers / sizeof kHandlers[0] == kFastOpCount);

  const auto pc_of = [&](const FastInsn *at) { return base + uint32_t(at - table) * 4; };
  // Where a dynamic jump lands: an entry of the table, or nullptr.
  const auto entry_at = [&](uint32_t target) -> const FastInsn * {
    const uint32_t off = target - base;
    return (off & 3) == 0 && off / 4 < entries ? table + off / 4 : nullptr;
  };
  // Plain RAM for an aligned access of `width` bytes at `a`.
  const auto plain_ram = [](uint32_t a, uint32_t width) {
    return (a & (width - 1)) == 0 && a >= kFirstMappedAddress && a <= kRamSize - width;
  };
  // ... and, for a store, outside the code and the read-only memory.
  const auto plain_store = [&](uint32_t a, uint32_t width) {
    return plain_ram(a, width) && (a + width <= guard_begin || a >= guard_end);
  };

// One decrement and its borrow: the budget test costs a fused sub/jump.
#define QM_NEXT()                                                   \
  do {                                                              \
    if (__builtin_sub_overflow(left, 1, &left)) goto out_of_budget; \
    goto *kHandlers[ip->op];                                        \
  } while (0)
#define QM_STEP() \
  do {            \
    ++ip;         \
    QM_NEXT();    \
  } while (0)
#define QM_BRANCH(taken)                     \
  do {                                       \
    ip = (taken) ? table + ip->imm : ip + 1; \
    QM_NEXT();                               \
  } while (0)

  QM_NEXT();

undecoded : {
  // Not counted yet: decode, then run it as what it is.
  const uint32_t pc = pc_of(ip);
  FastInsn &slot = table[ip - table];
  if (!in_code(pc)) {
    slot.op = kOpHandBack;
  } else {
    slot = decode_fast(load_be(ram + pc, 4), pc, base, entries);
    const bool compares =
        slot.op == kOpSlt || slot.op == kOpSltu || slot.op == kOpSlti || slot.op == kOpSltiu;
    if (compares && in_code(pc + 4))  // perhaps before the branch on its result
      slot = fuse_fast(slot, decode_fast(load_be(ram + pc + 4, 4), pc + 4, base, entries));
  }
  goto *kHandlers[ip->op];
}
hand_back:
  ++left;  // step() executes and counts this one
  th.pc = pc_of(ip);
  goto done;
out_of_budget:
  left = 0;  // the borrow wrapped it
  th.pc = pc_of(ip);
  goto done;

op_nop:
  QM_STEP();
op_move:
  R[ip->a] = R[ip->b];
  QM_STEP();
op_addu:
  R[ip->a] = R[ip->b] + R[ip->c];
  QM_STEP();
op_subu:
  R[ip->a] = R[ip->b] - R[ip->c];
  QM_STEP();
op_and:
  R[ip->a] = R[ip->b] & R[ip->c];
  QM_STEP();
op_or:
  R[ip->a] = R[ip->b] | R[ip->c];
  QM_STEP();
op_xor:
  R[ip->a] = R[ip->b] ^ R[ip->c];
  QM_STEP();
op_nor:
  R[ip->a] = ~(R[ip->b] | R[ip->c]);
  QM_STEP();
op_slt:
  R[ip->a] = int32_t(R[ip->b]) < int32_t(R[ip->c]);
  QM_STEP();
op_sltu:
  R[ip->a] = R[ip->b] < R[ip->c];
  QM_STEP();
op_add : {
  const uint32_t s = R[ip->b], u = R[ip->c];
  if (adds_overflow(s, u, s + u)) goto hand_back;  // step() traps
  R[ip->a] = s + u;
  QM_STEP();
}
op_sub : {
  const uint32_t s = R[ip->b], u = R[ip->c];
  if ((((s ^ u) & (s ^ (s - u))) >> 31) != 0) goto hand_back;
  R[ip->a] = s - u;
  QM_STEP();
}
op_addiu:
  R[ip->a] = R[ip->b] + ip->imm;
  QM_STEP();
op_addi : {
  const uint32_t s = R[ip->b];
  if (adds_overflow(s, ip->imm, s + ip->imm)) goto hand_back;
  R[ip->a] = s + ip->imm;
  QM_STEP();
}
op_slti:
  R[ip->a] = int32_t(R[ip->b]) < int32_t(ip->imm);
  QM_STEP();
op_sltiu:
  R[ip->a] = R[ip->b] < ip->imm;
  QM_STEP();
op_andi:
  R[ip->a] = R[ip->b] & ip->imm;
  QM_STEP();
op_ori:
  R[ip->a] = R[ip->b] | ip->imm;
  QM_STEP();
op_xori:
  R[ip->a] = R[ip->b] ^ ip->imm;
  QM_STEP();
op_const:
  R[ip->a] = ip->imm;
  QM_STEP();
op_sll2 : {
  // Inside the call's allowance only; elsewhere step() refuses it.
  const uint32_t pc = pc_of(ip);
  if (!(pc >= th.sll2_begin && pc < th.sll2_end)) goto hand_back;
  R[ip->a] = R[ip->c] << 2;
  QM_STEP();
}
op_jr : {
  const uint32_t target = R[ip->b];
  if (target == kReturnAddress) {
    th.pc = target;
    th.state = State::kReturned;
    goto done;
  }
  const FastInsn *to = entry_at(target);
  if (to == nullptr) {  // counted; the fetch there is step()'s to refuse
    th.pc = target;
    goto done;
  }
  ip = to;
  QM_NEXT();
}
op_jalr : {
  const uint32_t target = R[ip->b];
  R[ip->a] = pc_of(ip) + 4;
  if (target == kReturnAddress) {
    th.pc = target;
    th.state = State::kReturned;
    goto done;
  }
  const FastInsn *to = entry_at(target);
  if (to == nullptr) {
    th.pc = target;
    goto done;
  }
  ip = to;
  QM_NEXT();
}
op_goto:
  ip = table + ip->imm;
  QM_NEXT();
op_goto_link:
  R[kRa] = pc_of(ip) + 4;
  ip = table + ip->imm;
  QM_NEXT();
op_beq:
  QM_BRANCH(R[ip->b] == R[ip->c]);
op_bne:
  QM_BRANCH(R[ip->b] != R[ip->c]);
op_blez:
  QM_BRANCH(int32_t(R[ip->b]) <= 0);
op_bgtz:
  QM_BRANCH(int32_t(R[ip->b]) > 0);
op_bltz:
  QM_BRANCH(int32_t(R[ip->b]) < 0);
op_bgez:
  QM_BRANCH(int32_t(R[ip->b]) >= 0);
op_bltzal : {
  const bool taken = int32_t(R[ip->b]) < 0;  // read before the link: rs may be ra
  R[kRa] = pc_of(ip) + 4;
  QM_BRANCH(taken);
}
op_bgezal : {
  const bool taken = int32_t(R[ip->b]) >= 0;
  R[kRa] = pc_of(ip) + 4;
  QM_BRANCH(taken);
}

#define QM_LOAD(width, extend)                                            \
  do {                                                                    \
    const uint32_t a = R[ip->b] + ip->imm;                                \
    if (!plain_ram(a, width)) goto hand_back;                             \
    const uint32_t v = load_be(ram + a, width);                           \
    if (recording_) record(t, pc_of(ip), a, width, AccessKind::kLoad, v); \
    R[ip->a] = extend;                                                    \
    QM_STEP();                                                            \
  } while (0)
op_lb:
  QM_LOAD(1, uint32_t(int32_t(int8_t(v))));
op_lbu:
  QM_LOAD(1, v);
op_lh:
  QM_LOAD(2, uint32_t(int32_t(int16_t(v))));
op_lhu:
  QM_LOAD(2, v);
op_lw:
  QM_LOAD(4, v);

#define QM_STORE(width)                                                    \
  do {                                                                     \
    const uint32_t a = R[ip->b] + ip->imm;                                 \
    if (!plain_store(a, width)) goto hand_back;                            \
    const uint32_t v = R[ip->c] & (0xFFFFFFFFu >> (32 - 8 * (width)));     \
    store_be(ram + a, width, v);                                           \
    if (recording_) record(t, pc_of(ip), a, width, AccessKind::kStore, v); \
    QM_STEP();                                                             \
  } while (0)
op_sb:
  QM_STORE(1);
op_sh:
  QM_STORE(2);
op_sw:
  QM_STORE(4);

// The comparison, then its branch if the budget has room for it.
#define QM_COMPARE_BRANCH(value, taken_when_set)                     \
  do {                                                               \
    const uint32_t r = (value);                                      \
    R[ip->a] = r;                                                    \
    if (left == 0) {                                                 \
      ++ip;                                                          \
      goto out_of_budget;                                            \
    }                                                                \
    --left;                                                          \
    ip = (r != 0) == (taken_when_set) ? table + ip->target : ip + 2; \
    QM_NEXT();                                                       \
  } while (0)
op_slt_bne:
  QM_COMPARE_BRANCH(int32_t(R[ip->b]) < int32_t(R[ip->c]), true);
op_slt_beq:
  QM_COMPARE_BRANCH(int32_t(R[ip->b]) < int32_t(R[ip->c]), false);
op_sltu_bne:
  QM_COMPARE_BRANCH(R[ip->b] < R[ip->c], true);
op_sltu_beq:
  QM_COMPARE_BRANCH(R[ip->b] < R[ip->c], false);
op_slti_bne:
  QM_COMPARE_BRANCH(int32_t(R[ip->b]) < int32_t(ip->imm), true);
op_slti_beq:
  QM_COMPARE_BRANCH(int32_t(R[ip->b]) < int32_t(ip->imm), false);
op_sltiu_bne:
  QM_COMPARE_BRANCH(R[ip->b] < ip->imm, true);
op_sltiu_beq:
  QM_COMPARE_BRANCH(R[ip->b] < ip->imm, false);

#undef QM_COMPARE_BRANCH
#undef QM_STORE
#undef QM_LOAD
#undef QM_BRANCH
#undef QM_STEP
#undef QM_NEXT

done:
  const uint64_t ran = budget - left;
  th.instructions += ran;
  return ran;
}

}  // namespace softcpu
