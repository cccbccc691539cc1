# bitstep: shifts for the board's soft processor, which has no barrel
# shifter.  One source, built three ways; the build is chosen on the
# assembler's command line and the source refuses to assemble without it:
#
#   --defsym .Lbitstep_build=1 bitstep.o        lshift  div_rshift  lrshift  arshift
#   --defsym .Lbitstep_build=2 bitstep_wsll.o   lshift_wsll  div_rshift_wsll ...
#   --defsym .Lbitstep_build=3 bitstep_wsll1.o  lshift_wsll1 div_rshift_wsll1 ...
#
# The builds differ only in how div_rshift turns a table index into a byte
# offset (macro table_offset) and in the names they export:
#
#   build   offset = index * 4 by                     shift instructions
#   plain   a shift call lshift(index, 2)              none
#   _wsll   sll by 2                                   sll by 2 only
#   _wsll1  index + index, then that sum doubled       none
#
# Every build takes the sign in arshift with a shift call lrshift(value, 31)
# to the plain build's lrshift, so bitstep_wsll.o and bitstep_wsll1.o leave
# `lrshift` undefined and are linked together with bitstep.o.
#
# Instructions used: additions (addu, addiu), subtraction (subu), OR (or),
# comparisons (slt, sltu, slti), branches and jumps, word loads and stores,
# and in the _wsll build the one sll by 2.  No multiply or divide anywhere.
#
# Calling contract of every routine here:
#   - o32: arguments in a0, a1; result in v0; return by jr ra.
#   - A routine, with everything it calls, changes no register except ra,
#     fp, v1, a0..a3, t0..t3 and v0, and returns with sp as it found it.
#     That is the set a shift call saves, so any code may call a shift
#     routine after setting that set aside on its stack (macro shift_call).
#   - No global or static data: all state is in registers and in the
#     caller's thread's stack, so every routine is re-entrant and any
#     number of hardware threads may run them at once.
#
# The soft processor has no branch delay slots: the word after a branch
# runs only on the fall-through path, and on return from a call the word
# after the jal may run.  Every such word here is a nop, so the objects also
# run correctly on a standard MIPS-I core with delay slots.  For the same
# reason no instruction uses a register loaded by the instruction just
# before it (MIPS-I load delay), although the soft processor interlocks
# loads.

        .set    noreorder               # the nops are placed by hand
        .set    nomacro                 # one source line, one instruction
        .set    noat
        .set    nomips16
        .gnu_attribute 4, 0             # no floating point: links with any FP ABI

        .ifndef .Lbitstep_build
        .error  "bitstep.S: choose the build with --defsym .Lbitstep_build=1 (plain), 2 (_wsll) or 3 (_wsll1)"
        .else
        .if     (.Lbitstep_build < 1) || (.Lbitstep_build > 3)
        .error  "bitstep.S: .Lbitstep_build must be 1 (plain), 2 (_wsll) or 3 (_wsll1)"
        .endif
        .endif

# --- build macros -----------------------------------------------------------

# Exported names: routine BASE defines BASE with the build's suffix;
# call_own BASE calls the routine of this build.
        .macro  define_routine name
        .globl  \name
        .type   \name, @function
        .align  2
\name:
        .endm
        .macro  call_routine name
        jal     \name
        nop                             # runs on return; harmless in a delay slot
        .endm

        .if     .Lbitstep_build == 1
        .macro  routine base
        define_routine \base
        .endm
        .macro  end_routine base
        .size   \base, . - \base
        .endm
        .macro  call_own base
        call_routine \base
        .endm
        .elseif .Lbitstep_build == 2
        .macro  routine base
        define_routine \base\()_wsll
        .endm
        .macro  end_routine base
        .size   \base\()_wsll, . - \base\()_wsll
        .endm
        .macro  call_own base
        call_routine \base\()_wsll
        .endm
        .else
        .macro  routine base
        define_routine \base\()_wsll1
        .endm
        .macro  end_routine base
        .size   \base\()_wsll1, . - \base\()_wsll1
        .endm
        .macro  call_own base
        call_routine \base\()_wsll1
        .endm
        .endif

# shift_call ROUTINE, VALUE_REG, COUNT: v0 = ROUTINE(VALUE_REG, COUNT) as a
# shift call: ra, fp, v1, a0..a3 and t0..t3 are set aside on the stack
# around the call and taken back, so only v0 changes.  The 11 words take a
# 48-byte block to keep sp 8-byte aligned.
        .macro  shift_call routine, value, count
        addiu   $sp, $sp, -48
        sw      $ra, 0($sp)
        sw      $fp, 4($sp)
        sw      $v1, 8($sp)
        sw      $a0, 12($sp)
        sw      $a1, 16($sp)
        sw      $a2, 20($sp)
        sw      $a3, 24($sp)
        sw      $t0, 28($sp)
        sw      $t1, 32($sp)
        sw      $t2, 36($sp)
        sw      $t3, 40($sp)
        addu    $a0, \value, $zero
        addiu   $a1, $zero, \count
        call_routine \routine
        lw      $ra, 0($sp)
        lw      $fp, 4($sp)
        lw      $v1, 8($sp)
        lw      $a0, 12($sp)
        lw      $a1, 16($sp)
        lw      $a2, 20($sp)
        lw      $a3, 24($sp)
        lw      $t0, 28($sp)
        lw      $t1, 32($sp)
        lw      $t2, 36($sp)
        lw      $t3, 40($sp)
        addiu   $sp, $sp, 48            # does not use t3, loaded just before
        .endm

# table_offset INDEX: v0 = INDEX * 4, the byte offset of table entry INDEX.
        .if     .Lbitstep_build == 1
        .macro  table_offset index
        shift_call lshift, \index, 2
        .endm
        .elseif .Lbitstep_build == 2
        .macro  table_offset index
        sll     $v0, \index, 2
        .endm
        .else
        .macro  table_offset index
        addu    $v0, \index, \index
        addu    $v0, $v0, $v0
        .endm
        .endif

        .text

# --- lshift -----------------------------------------------------------------
# uint32_t lshift(uint32_t value, int32_t count)
# value * 2^count modulo 2^32, by count doublings.  Count 0 or less returns
# value; 32 or more returns 0.  No limit on count; costs count iterations.
# Registers: v0 = value being doubled, t0 = counter, t1 = comparison.
        routine lshift
        addu    $v0, $a0, $zero
        addu    $t0, $zero, $zero
        slt     $t1, $t0, $a1           # counter < count, signed
        beq     $t1, $zero, 2f
        nop
1:      addu    $v0, $v0, $v0
        addiu   $t0, $t0, 1
        slt     $t1, $t0, $a1
        bne     $t1, $zero, 1b
        nop
2:      jr      $ra
        nop
        end_routine lshift

# --- div_rshift -------------------------------------------------------------
# uint32_t div_rshift(uint32_t dividend, uint32_t divisor)
# The quotient dividend / divisor rounded down, both unsigned, by a table of
# doublings of the divisor.  Precondition: divisor != 0.
#
# Out of range, divisor == 0: every multiple is 0, so the doubling pass
# stops only at the 32-entry limit (entry 31) and the subtraction pass sets
# every filled entry's bit.  The result is 0xFFFFFFFF for a dividend other
# than 0 and 1 for a dividend of 0.  No table entry beyond 31 is touched,
# and no memory outside this routine's frame.
#
# Frame (256 bytes below the caller's sp), the two tables and nothing else:
#   sp+0   .. sp+124   multiples table, entry i = divisor * 2^i
#   sp+128 .. sp+252   bit table,       entry i = 2^i
# Registers: a0 = running remainder, a1 = divisor, v1 = quotient,
#   t0 = top index, then the index of the subtraction pass,
#   t2 = multiple, t3 = bit value of the entry at hand,
#   a2 = address of entry t0, a3 = comparison, v0 = table offsets.
# The scalar state is kept in registers: the plain build's shift calls take
# them back unchanged, and nothing outside this call sees them.
        .equ    .Lbits, 128             # bit table, relative to the multiples
        .equ    .Lframe, 256
        routine div_rshift
        addiu   $sp, $sp, -.Lframe
        sw      $a1, 0($sp)             # multiples[0] = divisor
        addiu   $t3, $zero, 1
        sw      $t3, .Lbits($sp)        # bits[0] = 1
        addu    $t2, $a1, $zero
        addu    $v1, $zero, $zero       # quotient = 0
        addu    $t0, $zero, $zero       # top index = 0

# Doubling pass: while the top multiple is below the remainder, has bit 31
# clear and is not entry 31, fill the next entry from it.  The top entry is
# also held in t2 and t3, so the pass writes each new entry (one offset
# each) and reads none back.
1:      sltu    $a3, $t2, $a0           # multiple < remainder ?
        beq     $a3, $zero, 2f
        nop
        bltz    $t2, 2f                 # bit 31 set: doubling would lose it
        nop
        slti    $a3, $t0, 31            # table full (only a zero divisor gets here)
        beq     $a3, $zero, 2f
        nop
        addiu   $t0, $t0, 1
        addu    $t2, $t2, $t2
        addu    $t3, $t3, $t3
        table_offset $t0
        addu    $a2, $sp, $v0
        sw      $t2, 0($a2)             # multiples[top]
        sw      $t3, .Lbits($a2)        # bits[top]
        beq     $zero, $zero, 1b
        nop

# Subtraction pass, entries top down to 0.
2:      table_offset $t0
        addu    $a2, $sp, $v0
        lw      $t2, 0($a2)             # multiples[i]
        lw      $t3, .Lbits($a2)        # bits[i]
        sltu    $a3, $a0, $t2           # remainder < multiple ?
        bne     $a3, $zero, 3f
        nop
        subu    $a0, $a0, $t2
        or      $v1, $v1, $t3
3:      addiu   $t0, $t0, -1
        bgez    $t0, 2b
        nop

        addu    $v0, $v1, $zero
        addiu   $sp, $sp, .Lframe
        jr      $ra
        nop
        end_routine div_rshift

# --- lrshift ----------------------------------------------------------------
# uint32_t lrshift(uint32_t value, uint32_t count)
# value >> count, zeros shifted in: div_rshift(value, 2^count) of this build.
# Precondition: count < 32 (read unsigned).
#
# Out of range, count >= 32 (every negative count too): after 32 doublings
# the divisor has wrapped to 0, so the result is div_rshift(value, 0):
# 0xFFFFFFFF for a value other than 0, 1 for 0.  The doubling loop still
# runs count times.
# Frame (8 bytes): sp+4 = ra.  Registers: t0 = divisor, t1 = counter.
        routine lrshift
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        addiu   $t0, $zero, 1           # divisor = 1
        addu    $t1, $zero, $zero       # counter = 0
        sltu    $t2, $t1, $a1           # counter < count, unsigned
        beq     $t2, $zero, 2f
        nop
1:      addu    $t0, $t0, $t0
        addiu   $t1, $t1, 1
        sltu    $t2, $t1, $a1
        bne     $t2, $zero, 1b
        nop
2:      addu    $a1, $t0, $zero
        call_own div_rshift
        lw      $ra, 4($sp)
        addiu   $sp, $sp, 8
        jr      $ra
        nop
        end_routine lrshift

# --- arshift ----------------------------------------------------------------
# int32_t arshift(int32_t value, int32_t count)
# For value >= 0: value >> count.  For value < 0, with m = -value read
# unsigned: -(m / 2^count) - 1, which is the arithmetic shift when m is not
# a multiple of 2^count and one less when it is (arshift(-8, 1) = -5).
# Count 0 or less divides by 1.  Precondition: count < 32.
#
# Out of range, count >= 32: the divisor has wrapped to 0 and the quotient
# is div_rshift(m, 0): the result is -1 for a value above 0, 1 for 0, and
# 0 for every negative value.
# Frame (8 bytes): sp+0 = sign, sp+4 = ra.
# Registers: v1 = sign, t0 = divisor, t1 = counter.
        routine arshift
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        shift_call lrshift, $a0, 31     # v0 = sign bit; the plain lrshift in every build
        sw      $v0, 0($sp)             # kept across the call of div_rshift
        beq     $v0, $zero, 1f
        nop
        subu    $a0, $zero, $a0         # m = -value
1:      addiu   $t0, $zero, 1           # divisor = 1
        addu    $t1, $zero, $zero       # counter = 0
        slt     $t2, $t1, $a1           # counter < count, signed
        beq     $t2, $zero, 3f
        nop
2:      addu    $t0, $t0, $t0
        addiu   $t1, $t1, 1
        slt     $t2, $t1, $a1
        bne     $t2, $zero, 2b
        nop
3:      addu    $a1, $t0, $zero
        call_own div_rshift             # v0 = q
        lw      $v1, 0($sp)
        lw      $ra, 4($sp)
        beq     $v1, $zero, 4f
        nop
        subu    $v0, $zero, $v0         # negative value: -q - 1
        addiu   $v0, $v0, -1
4:      addiu   $sp, $sp, 8
        jr      $ra
        nop
        end_routine arshift
