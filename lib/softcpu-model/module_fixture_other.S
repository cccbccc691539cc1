# The other module of the model's module test (see module_fixture_called.S).
        .set    noreorder
        .set    noat
        .text

        .globl  other_times4
        .type   other_times4, @function
other_times4:                           # v0 = a0 << 2
        sll     $v0, $a0, 2
        jr      $ra
        nop
