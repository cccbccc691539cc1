# Loops the speed benchmark runs on the model (and, where the routine can
# run there, under qemu-mips): each calls a routine `a0` times.  Written so
# that it runs the same with and without branch delay slots: the word after
# every branch and jump is a nop.  The loop state lives in s0..s2, which
# the called routines keep (bitstep's contract, hwsync's leaf routines).
        .set    noreorder
        .set    nomacro
        .set    noat
        .text

# void speed_div_loop(uint32_t calls): div_rshift(0xFFFFFFFF, 3) each
# time: the plain build's table offsets are shift calls, so most of its
# instructions are word loads and stores.
        .globl  speed_div_loop
        .type   speed_div_loop, @function
        .align  2
speed_div_loop:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        sw      $s0, 8($sp)
        addu    $s0, $a0, $zero
        beq     $s0, $zero, 2f
        nop
1:      addiu   $a0, $zero, -1
        addiu   $a1, $zero, 3
        jal     div_rshift
        nop
        addiu   $s0, $s0, -1
        bne     $s0, $zero, 1b
        nop
2:      lw      $s0, 8($sp)
        lw      $ra, 12($sp)
        addiu   $sp, $sp, 16
        jr      $ra
        nop
        .size   speed_div_loop, . - speed_div_loop

# void speed_hwsync_loop(uint32_t rounds): nf_lock(i), relax(),
# nf_unlock(i) for i = rounds .. 1: three hardware words per round.
        .globl  speed_hwsync_loop
        .type   speed_hwsync_loop, @function
        .align  2
speed_hwsync_loop:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        sw      $s0, 8($sp)
        addu    $s0, $a0, $zero
        beq     $s0, $zero, 2f
        nop
1:      addu    $a0, $s0, $zero
        jal     nf_lock
        nop
        jal     relax
        nop
        addu    $a0, $s0, $zero
        jal     nf_unlock
        nop
        addiu   $s0, $s0, -1
        bne     $s0, $zero, 1b
        nop
2:      lw      $s0, 8($sp)
        lw      $ra, 12($sp)
        addiu   $sp, $sp, 16
        jr      $ra
        nop
        .size   speed_hwsync_loop, . - speed_hwsync_loop
