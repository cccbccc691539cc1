# The called module of the model's module test: it may use sll by 2 (like
# the _wsll build) and calls other_times4 in module_fixture_other.S, whose
# sll by 2 the allowance of a call made here does not cover.
        .set    noreorder
        .set    noat
        .text

        .globl  times4_here
        .type   times4_here, @function
times4_here:                            # v0 = a0 << 2, in this module
        sll     $v0, $a0, 2
        jr      $ra
        nop

        .globl  times16_through_other
        .type   times16_through_other, @function
times16_through_other:                  # v0 = (a0 << 2) << 2, the second in the other module
        addu    $t8, $ra, $zero
        sll     $a0, $a0, 2
        jal     other_times4
        nop
        addu    $ra, $t8, $zero
        jr      $ra
        nop
