; The #DB handler while a driver's SMI handler runs single-stepped (smm/StepCount.cpp): each trap
; comes after one instruction, whose address is the RIP the trap before it pushed. Counts every
; instruction, and those that lie in the driver's image; changes no register (IRETQ restores RFLAGS).
bits 64
default rel
section .text
global StepTrap
global gStepDriverBase, gStepDriverSize, gStepLastRip, gStepAll, gStepDriver

StepTrap:
        push rax
        push rcx
        mov rax, [rsp + 16]             ; the RIP the trap pushed: the next instruction
        mov rcx, [gStepLastRip]         ; the one that has just run
        mov [gStepLastRip], rax
        sub rcx, [gStepDriverBase]
        cmp rcx, [gStepDriverSize]
        jae .counted
        inc qword [gStepDriver]
.counted:
        inc qword [gStepAll]
        pop rcx
        pop rax
        iretq

section .bss
align 8
gStepDriverBase: resq 1
gStepDriverSize: resq 1
gStepLastRip:    resq 1
gStepAll:        resq 1
gStepDriver:     resq 1
