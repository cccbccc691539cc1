// Code words to fast operations.  Every field test here mirrors one in
// Machine::step: a word that step() would call unknown or refuse must come
// out as kOpHandBack, so that step() says so in its own words.
#include "lib/softcpu-model/fast_decode.hpp"

namespace softcpu {
namespace {

// HI and LO take the slots right after the 32 general registers, so one 8-bit index names any of
// them and mfhi, mthi, mflo and mtlo all become plain moves.
constexpr uint8_t kHiReg = 32, kLoReg = 33, kRaReg = 31;

FastInsn hand_back() {
  FastInsn d;
  d.op = kOpHandBack;
  return d;
}

// Only destinations pass through here. A source of $0 keeps index 0, which must go on reading as
// zero.
uint8_t dest(uint32_t r) {
  return r == 0 ? kSinkReg : uint8_t(r);
}

// The operands are register slots of at most 34, so narrowing them to 8 bits loses nothing. The
// field target stays 0 until fuse_fast sets it.
FastInsn make(FastOp op, uint32_t a, uint32_t b, uint32_t c, uint32_t imm) {
  FastInsn d;
  d.op = op;
  d.a = uint8_t(a), d.b = uint8_t(b), d.c = uint8_t(c);
  d.imm = imm;
  return d;
}

// A register-register operation writing rd; a move when one side is $0
// and the operation is one where $0 changes nothing.
FastInsn alu(FastOp op, uint32_t rd, uint32_t rs, uint32_t rt) {
  // And is left out because x & 0 is 0, not x. Subu qualifies only with rt as $0, since 0 - rt is
  // a negation.
  const bool or_like = op == kOpAddu || op == kOpOr || op == kOpXor;
  if (or_like && rt == 0) return make(kOpMove, dest(rd), rs, 0, 0);
  if (or_like && rs == 0) return make(kOpMove, dest(rd), rt, 0, 0);
  if (op == kOpSubu && rt == 0) return make(kOpMove, dest(rd), rs, 0, 0);
  return make(op, dest(rd), rs, rt, 0);
}

}  // namespace

// The result depends on the four arguments alone, not on registers or the call's rules, so it
// holds until the word itself changes.
FastInsn decode_fast(uint32_t w, uint32_t pc, uint32_t base, uint32_t entries) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const uint32_t sa = (w >> 6) & 31, funct = w & 63, imm = w & 0xFFFF;
  const uint32_t simm = uint32_t(int32_t(int16_t(imm)));

  // Entry index of a static target, or entries when it is not in the table.
  const auto entry_of = [&](uint32_t target) {
    // The subtraction is unsigned, so one comparison rejects targets on both sides of the table.
    // With base 0x1000, target 0x0FFC gives off 0xFFFFFFFC and index 0x3FFFFFFF, far past the end.
    const uint32_t off = target - base;
    return (off & 3) == 0 && off / 4 < entries ? off / 4 : entries;
  };
  // Branch offsets count words from the following instruction. At pc 0x1010 an immediate of 0xFFFC
  // is -4 words: 0x1014 - 16 = 0x1004, entry 1 from base 0x1000. For words that are not branches
  // the value goes unused.
  const uint32_t branch_entry = entry_of(pc + 4 + (simm << 2));
  const auto branch = [&](FastOp kind, uint32_t b, uint32_t c) {
    return branch_entry < entries ? make(kind, 0, b, c, branch_entry) : hand_back();
  };

  switch (op) {
    case 0x00:  // SPECIAL
      switch (funct) {
        case 0x00:  // sll: only the nop and the allowance's sll by 2 run here
          if (w == 0) return make(kOpNop, 0, 0, 0, 0);
          // Whether the allowance applies is not known here, so the operation must still check it
          // when it runs.
          if (sa == 2 && rs == 0) return make(kOpSll2, dest(rd), 0, rt, 0);
          return hand_back();
        case 0x08:
          // The target sits in a register, so no entry index can be worked out until the jump
          // runs.
          return make(kOpJr, 0, rs, 0, 0);
        case 0x09:
          return make(kOpJalr, dest(rd), rs, 0, 0);
        case 0x10:
          return make(kOpMove, dest(rd), kHiReg, 0, 0);  // mfhi
        case 0x11:
          return make(kOpMove, kHiReg, rs, 0, 0);  // mthi
        case 0x12:
          return make(kOpMove, dest(rd), kLoReg, 0, 0);  // mflo
        case 0x13:
          return make(kOpMove, kLoReg, rs, 0, 0);  // mtlo
        case 0x20:
          return make(kOpAdd, dest(rd), rs, rt, 0);
        case 0x21:
          return alu(kOpAddu, rd, rs, rt);
        case 0x22:
          return make(kOpSub, dest(rd), rs, rt, 0);
        case 0x23:
          return alu(kOpSubu, rd, rs, rt);
        case 0x24:
          return alu(kOpAnd, rd, rs, rt);
        case 0x25:
          return alu(kOpOr, rd, rs, rt);
        case 0x26:
          return alu(kOpXor, rd, rs, rt);
        case 0x27:
          return alu(kOpNor, rd, rs, rt);
        case 0x2A:
          return alu(kOpSlt, rd, rs, rt);
        case 0x2B:
          return alu(kOpSltu, rd, rs, rt);
        default:
          return hand_back();  // shifts, multiply/divide, syscall, break, unknown
      }
    case 0x01:  // REGIMM
      switch (rt) {
        case 0x00:
          return branch(kOpBltz, rs, 0);
        case 0x01:
          return branch(kOpBgez, rs, 0);
        case 0x10:
          // The link register travels in c, because branch() always leaves a at 0.
          return branch(kOpBltzal, rs, kRaReg);
        case 0x11:
          return branch(kOpBgezal, rs, kRaReg);
        default:
          return hand_back();
      }
    case 0x02:
    case 0x03: {  // j, jal
      // The 26-bit field counts words within the 256 MiB region of pc + 4. At pc 0x1000 the word
      // 0x0C000405 gives 0x405 << 2 = 0x1014.
      const uint32_t target = ((pc + 4) & 0xF0000000u) | (w & 0x03FFFFFFu) << 2;
      const uint32_t e = entry_of(target);
      if (e >= entries) return hand_back();
      return make(op == 0x02 ? kOpGoto : kOpGotoLink, 0, 0, 0, e);
    }
    case 0x04:
      if (rs == rt) return branch(kOpGoto, 0, 0);
      return branch(kOpBeq, rs, rt);
    case 0x05:
      if (rs == rt) return make(kOpNop, 0, 0, 0, 0);  // never taken, whatever the target
      return branch(kOpBne, rs, rt);
    case 0x06:
      return rt != 0 ? hand_back() : branch(kOpBlez, rs, 0);
    case 0x07:
      return rt != 0 ? hand_back() : branch(kOpBgtz, rs, 0);
    case 0x08:
      return make(kOpAddi, dest(rt), rs, 0, simm);
    case 0x09:
      if (rs == 0) return make(kOpConst, dest(rt), 0, 0, simm);
      return make(kOpAddiu, dest(rt), rs, 0, simm);
    case 0x0A:
      return make(kOpSlti, dest(rt), rs, 0, simm);
    case 0x0B:
      // The immediate is sign-extended first and then compared unsigned, so 0xFFFF stands for
      // 0xFFFFFFFF.
      return make(kOpSltiu, dest(rt), rs, 0, simm);
    case 0x0C:
      // The logical operations take the immediate zero-extended: 0x8000 stays 0x00008000.
      return make(kOpAndi, dest(rt), rs, 0, imm);
    case 0x0D:
      if (rs == 0) return make(kOpConst, dest(rt), 0, 0, imm);
      return make(kOpOri, dest(rt), rs, 0, imm);
    case 0x0E:
      return make(kOpXori, dest(rt), rs, 0, imm);
    case 0x0F:
      return rs != 0 ? hand_back() : make(kOpConst, dest(rt), 0, 0, imm << 16);
    case 0x20:
      return make(kOpLb, dest(rt), rs, 0, simm);
    case 0x21:
      return make(kOpLh, dest(rt), rs, 0, simm);
    case 0x23:
      return make(kOpLw, dest(rt), rs, 0, simm);
    case 0x24:
      return make(kOpLbu, dest(rt), rs, 0, simm);
    case 0x25:
      return make(kOpLhu, dest(rt), rs, 0, simm);
    case 0x28:
      // In a store rt is a source, so it goes to c without dest(); storing $0 must read slot 0,
      // not the sink.
      return make(kOpSb, 0, rs, rt, simm);
    case 0x29:
      return make(kOpSh, 0, rs, rt, simm);
    case 0x2B:
      return make(kOpSw, 0, rs, rt, simm);
    default:
      return hand_back();  // lwl, lwr, swl, swr and every unknown opcode
  }
}

FastInsn fuse_fast(const FastInsn &first, const FastInsn &second) {
  const bool compares =
      first.op == kOpSlt || first.op == kOpSltu || first.op == kOpSlti || first.op == kOpSltiu;
  // The branch may name the result on either side. One whose target lies outside the table was
  // decoded as kOpHandBack, so it never fuses.
  const bool on_result =
      (second.op == kOpBne || second.op == kOpBeq) && first.a != kSinkReg &&
      ((second.b == first.a && second.c == 0) || (second.c == first.a && second.b == 0));
  if (!compares || !on_result) return first;
  const bool bne = second.op == kOpBne;
  // Copying keeps the comparison's operands whole, so it can still run alone and still write its
  // result.
  FastInsn fused = first;
  switch (first.op) {
    case kOpSlt:
      fused.op = bne ? kOpSltBne : kOpSltBeq;
      break;
    case kOpSltu:
      fused.op = bne ? kOpSltuBne : kOpSltuBeq;
      break;
    case kOpSlti:
      fused.op = bne ? kOpSltiBne : kOpSltiBeq;
      break;
    default:
      fused.op = bne ? kOpSltiuBne : kOpSltiuBeq;
      break;
  }
  // The comparison may need imm for itself, so the branch's entry index goes to target: slti
  // against 10, then bne to entry 5, gives imm 10 and target 5.
  fused.target = second.imm;
  return fused;
}

}  // namespace softcpu
