// The model's predecoded instructions: each code word turned once into an
// operation and its operands, so that Machine::run need not pull the fields
// out of the word, search the code ranges or build messages on every
// instruction.  Only what runs the same way every time it is met becomes a
// fast operation; everything whose outcome depends on more than its
// registers (the hardware words, faults, the refused instructions, the sll
// by 2 allowance outside its module) is handed back to Machine::step, the
// model's reference, which executes it.
//
// A table of FastInsn covers the code as words at base, base + 4, ...;
// branch and jump targets are entry indexes in that table.
#pragma once

#include <stdint.h>

namespace softcpu {

/// What a predecoded word does.  kUndecoded (0) is an entry not yet
/// decoded, so a zeroed table is a table of undecoded words.
enum FastOp : uint8_t {
  kOpUndecoded = 0,
  kOpHandBack,  ///< step() executes this word
  kOpNop,
  kOpMove,  ///< a = b
  kOpAddu,  ///< a = b + c
  kOpSubu,
  kOpAnd,
  kOpOr,
  kOpXor,
  kOpNor,
  kOpSlt,
  kOpSltu,
  kOpAdd,  ///< a = b + c; on signed overflow handed back (step traps)
  kOpSub,
  kOpAddiu,  ///< a = b + imm
  kOpAddi,   ///< a = b + imm, handed back on overflow
  kOpSlti,
  kOpSltiu,
  kOpAndi,
  kOpOri,
  kOpXori,
  kOpConst,     ///< a = imm (lui)
  kOpSll2,      ///< a = c << 2, where the call's allowance covers the pc
  kOpJr,        ///< to b
  kOpJalr,      ///< a = link, to b
  kOpGoto,      ///< to entry imm (j, beq $x, $x)
  kOpGotoLink,  ///< ra = link, to entry imm (jal)
  kOpBeq,       ///< to entry imm when b == c
  kOpBne,
  kOpBlez,
  kOpBgtz,
  kOpBltz,
  kOpBgez,
  kOpBltzal,  ///< ra = link, to entry imm when b < 0
  kOpBgezal,
  kOpLb,  ///< a = memory at b + imm; anything but plain RAM handed back
  kOpLbu,
  kOpLh,
  kOpLhu,
  kOpLw,
  kOpSb,  ///< memory at b + imm = c; only writable RAM outside the code
  kOpSh,
  kOpSw,
  // A comparison and the branch on its result that follows it, as one
  // operation of two instructions: a = b < c (or b < imm), then to entry
  // target when a is non-zero (..Bne) or zero (..Beq).  With only one
  // instruction of the budget left it runs the comparison alone.
  kOpSltBne,
  kOpSltBeq,
  kOpSltuBne,
  kOpSltuBeq,
  kOpSltiBne,
  kOpSltiBeq,
  kOpSltiuBne,
  kOpSltiuBeq,
  kFastOpCount,
};

/// One predecoded word.  a is the destination (kSinkReg for $0, whose
/// writes are dropped), b and c the source registers, imm the sign- or
/// zero-extended immediate, the constant, or a target's entry index;
/// target is the branch's entry index of a fused pair.
struct FastInsn {
  uint8_t op = kOpUndecoded;
  uint8_t a = 0, b = 0, c = 0;
  uint32_t imm = 0;
  uint32_t target = 0;
  uint32_t unused = 0;  // 16 bytes: an entry never straddles a cache line
};

/// Register index that takes the writes to $0: one slot past HI and LO.
inline constexpr uint8_t kSinkReg = 34;

/// How the fast path runs `word`, found at `pc` (a multiple of 4), in a
/// table of `entries` words from `base`.  A branch or jump whose target
/// lies outside the table is handed back, and so is every word that
/// step() would refuse or fault on.
FastInsn decode_fast(uint32_t word, uint32_t pc, uint32_t base, uint32_t entries);

/// `first` (decoded from the word at pc) fused with the word after it,
/// `second` (decoded from pc + 4), when the two are a comparison and a
/// branch on its result against $0; otherwise `first` unchanged.  The
/// entry so made depends on two words: a store to either must forget it.
FastInsn fuse_fast(const FastInsn &first, const FastInsn &second);

}  // namespace softcpu
