# Small routines that show one behaviour of the soft-processor model each;
# machine_test.cpp calls them.
        .set    noreorder
        .set    noat
        .text

        .macro  fn name
        .globl  \name
        .type   \name, @function
\name:
        .endm

# No delay slots: the word after a taken branch and after jr does not run.
fn branch_taken
        addiu   $v0, $zero, 0
        beq     $zero, $zero, 1f
        addiu   $v0, $v0, 1             # fall-through only
1:      addiu   $v0, $v0, 10
        jr      $ra
        addiu   $v0, $v0, 100           # never runs
fn branch_not_taken
        addiu   $v0, $zero, 0
        bne     $zero, $zero, 1f
        addiu   $v0, $v0, 1
1:      jr      $ra
        nop
# jal links to the next word, which runs on return.
fn call_links_next
        addu    $t8, $ra, $zero
        jal     leaf_ra
        addiu   $v0, $zero, 5           # runs after the return
        addu    $ra, $t8, $zero
        jr      $ra
        nop
fn leaf_ra
        addu    $v1, $ra, $zero
        jr      $ra
        nop

# Instructions a build may not contain, and unknown words.
fn f_mult
        mult    $a0, $a1
        jr      $ra
        nop
fn f_multu
        multu   $a0, $a1
        jr      $ra
        nop
fn f_div
        div     $zero, $a0, $a1
        jr      $ra
        nop
fn f_divu
        divu    $zero, $a0, $a1
        jr      $ra
        nop
fn f_srl
        srl     $v0, $a0, 1
        jr      $ra
        nop
fn f_sra
        sra     $v0, $a0, 2
        jr      $ra
        nop
fn f_sllv
        sllv    $v0, $a0, $a1
        jr      $ra
        nop
fn f_srlv
        srlv    $v0, $a0, $a1
        jr      $ra
        nop
fn f_srav
        srav    $v0, $a0, $a1
        jr      $ra
        nop
fn f_sll1
        sll     $v0, $a0, 1
        jr      $ra
        nop
fn f_sll2
        sll     $v0, $a0, 2
        jr      $ra
        nop
fn f_sll3
        sll     $v0, $a0, 3
        jr      $ra
        nop
fn f_cop0
        .word   0x42000018              # eret: not MIPS-I user code
        jr      $ra
        nop
fn f_reserved
        .word   0xFC000000              # reserved opcode 0x3F
        jr      $ra
        nop

# Loads and stores on the stack, big-endian; a0 is the word.
fn f_lb
        sw      $a0, -8($sp)
        lb      $v0, -8($sp)
        jr      $ra
        nop
fn f_lbu
        sw      $a0, -8($sp)
        lbu     $v0, -8($sp)
        jr      $ra
        nop
fn f_lb_last
        sw      $a0, -8($sp)
        lb      $v0, -5($sp)
        jr      $ra
        nop
fn f_lh
        sw      $a0, -8($sp)
        lh      $v0, -8($sp)
        jr      $ra
        nop
fn f_lhu
        sw      $a0, -8($sp)
        lhu     $v0, -6($sp)
        jr      $ra
        nop
fn f_lwl
        sw      $a0, -8($sp)
        lui     $v0, 0xAAAA
        ori     $v0, $v0, 0xAAAA
        lwl     $v0, -7($sp)
        jr      $ra
        nop
fn f_lwr
        sw      $a0, -8($sp)
        lui     $v0, 0xAAAA
        ori     $v0, $v0, 0xAAAA
        lwr     $v0, -7($sp)
        jr      $ra
        nop
fn f_sb
        sw      $zero, -8($sp)
        sb      $a0, -7($sp)
        lw      $v0, -8($sp)
        jr      $ra
        nop
fn f_sh
        sw      $zero, -8($sp)
        sh      $a0, -6($sp)
        lw      $v0, -8($sp)
        jr      $ra
        nop
fn f_swl
        sw      $zero, -8($sp)
        swl     $a0, -7($sp)
        lw      $v0, -8($sp)
        jr      $ra
        nop
fn f_swr
        sw      $zero, -8($sp)
        swr     $a0, -7($sp)
        lw      $v0, -8($sp)
        jr      $ra
        nop

# HI and LO written directly (mult and div are refused): hi = a0, lo = a1.
fn f_hilo
        mthi    $a0
        mtlo    $a1
        jr      $ra
        nop

# Trapping arithmetic.
fn f_add
        add     $v0, $a0, $a1
        jr      $ra
        nop
fn f_sub
        sub     $v0, $a0, $a1
        jr      $ra
        nop
fn f_addi
        addi    $v0, $a0, 1
        jr      $ra
        nop

# Any address: a0 = address, a1 = value.
fn load_word
        lw      $v0, 0($a0)
        jr      $ra
        nop
fn store_word
        sw      $a1, 0($a0)
        jr      $ra
        nop
fn load_byte
        lbu     $v0, 0($a0)
        jr      $ra
        nop
fn store_byte
        sb      $a1, 0($a0)
        jr      $ra
        nop
fn jump_to
        jr      $a0
        nop

# Lock, then unlock, hardware lock a0.
fn lock_unlock
        lui     $t0, 0x2000
        ori     $t0, $t0, 4
        sw      $a0, 0($t0)
        lui     $t1, 0x4000
        ori     $t1, $t1, 4
        sw      $a0, 0($t1)
        jr      $ra
        nop

fn spin
1:      beq     $zero, $zero, 1b
        nop

# warm_call(a0, a1, a2 = routine): 12 rounds of a counting loop, then on
# into the routine at a2 with a0 and a1 as they came, so that whatever
# the routine does happens after a run of ordinary instructions.
fn warm_call
        addiu   $t9, $zero, 12
1:      addiu   $t9, $t9, -1
        slt     $t8, $zero, $t9
        bne     $t8, $zero, 1b
        nop
        jr      $a2
        nop
