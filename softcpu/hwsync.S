# hwsync: thread identifier, hardware locks and back-off for the board's
# soft processor (32-bit MIPS-I, big-endian, several hardware threads).
#
# Each primitive is a thin front to one hardware resource:
#
#   resource                 where              access
#   thread-identifier reg.   $26 (k0)           read, all 32 bits   nf_tid
#   lock word                0x2000_0004        one 32-bit store    nf_lock
#   unlock word              0x4000_0004        one 32-bit store    nf_unlock
#   delay word               0xC000_0000        one 32-bit load     relax
#
# Calling contract, shared by all four routines:
#   - o32 calling convention: argument in a0, result in v0, return by jr ra.
#   - Leaf routines: no stack frame, no saved register, no call, and no
#     memory access besides the one hardware word.  Only t0..t2 and v0
#     change.
#   - Each routine sits in a section of its own named after it, so a linker
#     can keep or drop each one separately, and is reached by an ordinary
#     call only.
#
# The processor has no branch delay slots: the instruction after a branch
# runs only on the fall-through path, and nothing after a jump runs at all.
# Every such instruction is still harmless if it does run (a nop, or the
# clearing of a scratch register), so the code stays correct on a core that
# does have delay slots.  The processor interlocks its loads, so a loaded
# word may be used by the very next instruction.
#
# The assembler must not reorder, fill slots or insert nops here: the
# instruction counts below are part of the contract.

        .set    noreorder
        .set    noat
        .set    nomips16

# No floating point here: mark the module as linkable with hard- and
# soft-float code alike.
        .gnu_attribute 4, 0

# Upper halves of the hardware addresses; the low halves are 4, 4 and 0.
        .equ    .Llock_hi,   0x2000
        .equ    .Lunlock_hi, 0x4000
        .equ    .Ldelay_hi,  0xC000

# ---------------------------------------------------------------------------
# void nf_unlock(int id)
# Releases hardware lock `id` by storing `id`, unchanged, at the unlock word.
# Four instructions, return included.
        .section .text.nf_unlock,"ax",@progbits
        .align  2
        .globl  nf_unlock
        .type   nf_unlock, @function
nf_unlock:
        lui     $t0, .Lunlock_hi
        ori     $t0, $t0, 4             # t0 = 0x40000004
        sw      $a0, 0($t0)             # the one hardware access
        jr      $ra
        nop                             # never runs; harmless if it does
        .size   nf_unlock, . - nf_unlock

# ---------------------------------------------------------------------------
# void nf_lock(int id)
# Takes hardware lock `id` by storing `id`, unchanged, at the lock word; the
# hardware holds the thread on that store until the lock is its own.
# Four instructions, return included.
        .section .text.nf_lock,"ax",@progbits
        .align  2
        .globl  nf_lock
        .type   nf_lock, @function
nf_lock:
        lui     $t0, .Llock_hi
        ori     $t0, $t0, 4             # t0 = 0x20000004
        sw      $a0, 0($t0)             # the one hardware access
        jr      $ra
        nop                             # never runs; harmless if it does
        .size   nf_lock, . - nf_lock

# ---------------------------------------------------------------------------
# int nf_tid(void)
# Returns the calling hardware thread's identifier: all 32 bits of k0, read
# afresh on every call.  Two instructions, return included.
        .section .text.nf_tid,"ax",@progbits
        .align  2
        .globl  nf_tid
        .type   nf_tid, @function
nf_tid:
        addu    $v0, $k0, $zero         # v0 = k0, all 32 bits
        jr      $ra
        nop                             # never runs; harmless if it does
        .size   nf_tid, . - nf_tid

# ---------------------------------------------------------------------------
# void relax(void)
# Short back-off: n = bits 2..0 of the delay word, loaded once per call;
# n loop iterations of three instructions, then ten nops, then return.
# Executes 15 instructions for n = 0 and 16 + 3n for n = 1..7:
#   4 load, mask and test n; 1 clear the counter; 3 per iteration;
#   10 nops; 1 return.
# Registers: t0 = delay word address, t1 = n, t2 = iteration counter.
        .section .text.relax,"ax",@progbits
        .align  2
        .globl  relax
        .type   relax, @function
relax:
        lui     $t0, .Ldelay_hi         # t0 = 0xC0000000
        lw      $t1, 0($t0)             # the one hardware access
        andi    $t1, $t1, 7             # n: bits 31..3 are ignored
        beq     $t1, $zero, .Lrelax_tail
        addu    $t2, $zero, $zero       # counter = 0 (fall-through only)
.Lrelax_loop:
        nop
        addiu   $t2, $t2, 1
        bne     $t2, $t1, .Lrelax_loop
.Lrelax_tail:
        nop                             # first of the fixed ten; also the
        nop                             # harmless instruction after bne
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        jr      $ra
        nop                             # never runs; harmless if it does
        .size   relax, . - relax
