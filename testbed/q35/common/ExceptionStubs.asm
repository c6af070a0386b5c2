; The 32 exception vectors: each pushes its number (and a zero where the CPU pushes no error code),
; then all general registers, and hands the frame to ExceptionReport, which ends the run.
bits 64
default rel
section .text
extern ExceptionReport
global ExceptionStubTable

%macro stub 1
stub_%1:
%if (%1 = 8) || (%1 >= 10 && %1 <= 14) || (%1 = 17) || (%1 = 21) || (%1 = 29) || (%1 = 30)
        push qword %1
%else
        push qword 0
        push qword %1
%endif
        jmp exception_common
%endmacro

%assign i 0
%rep 32
        stub i
%assign i i + 1
%endrep

exception_common:
        push rax
        push rcx
        push rdx
        push rbx
        push rbp
        push rsi
        push rdi
        push r8
        push r9
        push r10
        push r11
        push r12
        push r13
        push r14
        push r15
        mov rdi, rsp
        and rsp, -16
        call ExceptionReport
.halt:  cli
        hlt
        jmp .halt

section .rodata
align 8
ExceptionStubTable:
%assign i 0
%rep 32
        dq stub_ %+ i
%assign i i + 1
%endrep
