# A Linux entry point for the speed benchmark's loops under qemu-mips:
#   speed_qemu.elf s COUNT   lrshift(1, COUNT): COUNT rounds of its doubling loop
#   speed_qemu.elf d COUNT   speed_div_loop(COUNT)
# then exit(0).  COUNT is decimal.  Not for the model: it multiplies by ten
# with shifts, which the model refuses, and ends with a Linux system call.
        .set    noreorder
        .set    nomacro
        .set    noat
        .text
        .globl  __start
        .type   __start, @function
__start:
        lw      $s1, 8($sp)             # argv[1]: the mode
        lw      $t0, 12($sp)            # argv[2]: the count
        addu    $s0, $zero, $zero
1:      lbu     $t1, 0($t0)
        nop
        beq     $t1, $zero, 2f
        nop
        sll     $t2, $s0, 3             # s0 = s0 * 10 + digit
        sll     $t3, $s0, 1
        addu    $s0, $t2, $t3
        addiu   $t1, $t1, -48
        addu    $s0, $s0, $t1
        addiu   $t0, $t0, 1
        beq     $zero, $zero, 1b
        nop
2:      lbu     $t1, 0($s1)
        addiu   $t2, $zero, 115         # 's'
        bne     $t1, $t2, 3f
        nop
        addiu   $a0, $zero, 1
        addu    $a1, $s0, $zero
        jal     lrshift
        nop
        beq     $zero, $zero, 4f
        nop
3:      addu    $a0, $s0, $zero
        jal     speed_div_loop
        nop
4:      addu    $a0, $zero, $zero
        addiu   $v0, $zero, 4001        # exit
        syscall
        nop
        .size   __start, . - __start
