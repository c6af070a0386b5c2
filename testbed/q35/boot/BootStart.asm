; The boot program's first byte, entered from the ROM in long mode with the stack set.
bits 64
section .text.start
extern BootMain
global BootStart
BootStart:
        and rsp, -16
        call BootMain
.halt:  cli
        hlt
        jmp .halt
