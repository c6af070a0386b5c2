; SetJump and RestoreJumpContext: the non-local exit from the module entry.
; Microsoft x64 convention: RCX = JumpBuffer, RDX = Value. Offsets follow JUMP_BUFFER.
bits 64
default rel

%include "TarveloSettings.inc"   ; PCD_CONTROL_FLOW_ENFORCEMENT_MASK, from the platform's build settings

extern ValidateJumpBuffer
global SetJump
global RestoreJumpContext

section .text

SetJump:
    push    rcx
    sub     rsp, 0x20
    call    ValidateJumpBuffer
    add     rsp, 0x20
    pop     rcx
    pop     rdx                     ; the return address; RSP is now the caller's after the call
    xor     eax, eax
    mov     [rcx + 248], rax        ; SSP = 0 unless shadow stacks are in use
%if PCD_CONTROL_FLOW_ENFORCEMENT_MASK != 0
    mov     rax, cr4
    bt      eax, 23                 ; CR4.CET
    jnc     .NoShadowStack
    mov     eax, 1
    incsspq rax                     ; drop this call's entry: SetJump leaves by a jump
    rdsspq  rax
    mov     [rcx + 248], rax
.NoShadowStack:
%endif
    mov     [rcx], rbx
    mov     [rcx + 8], rsp
    mov     [rcx + 16], rbp
    mov     [rcx + 24], rdi
    mov     [rcx + 32], rsi
    mov     [rcx + 40], r12
    mov     [rcx + 48], r13
    mov     [rcx + 56], r14
    mov     [rcx + 64], r15
    mov     [rcx + 72], rdx
    mov     qword [rcx + 80], 0
    stmxcsr [rcx + 80]
    movdqu  [rcx + 88], xmm6
    movdqu  [rcx + 104], xmm7
    movdqu  [rcx + 120], xmm8
    movdqu  [rcx + 136], xmm9
    movdqu  [rcx + 152], xmm10
    movdqu  [rcx + 168], xmm11
    movdqu  [rcx + 184], xmm12
    movdqu  [rcx + 200], xmm13
    movdqu  [rcx + 216], xmm14
    movdqu  [rcx + 232], xmm15
    xor     eax, eax
    jmp     rdx

RestoreJumpContext:
%if PCD_CONTROL_FLOW_ENFORCEMENT_MASK != 0
    mov     rax, cr4
    bt      eax, 23
    jnc     .NoShadowStack
    mov     r8, [rcx + 248]
    test    r8, r8
    jz      .NoShadowStack
    rdsspq  rax
    sub     r8, rax
    shr     r8, 3                   ; entries to pop
.PopShadowStack:
    test    r8, r8
    jz      .NoShadowStack
    mov     eax, 255
    cmp     r8, rax
    cmovb   rax, r8
    incsspq rax
    sub     r8, rax
    jmp     .PopShadowStack
.NoShadowStack:
%endif
    mov     rax, rdx                ; the second return value of SetJump
    mov     rbx, [rcx]
    mov     rsp, [rcx + 8]
    mov     rbp, [rcx + 16]
    mov     rdi, [rcx + 24]
    mov     rsi, [rcx + 32]
    mov     r12, [rcx + 40]
    mov     r13, [rcx + 48]
    mov     r14, [rcx + 56]
    mov     r15, [rcx + 64]
    ldmxcsr [rcx + 80]
    movdqu  xmm6, [rcx + 88]
    movdqu  xmm7, [rcx + 104]
    movdqu  xmm8, [rcx + 120]
    movdqu  xmm9, [rcx + 136]
    movdqu  xmm10, [rcx + 152]
    movdqu  xmm11, [rcx + 168]
    movdqu  xmm12, [rcx + 184]
    movdqu  xmm13, [rcx + 200]
    movdqu  xmm14, [rcx + 216]
    movdqu  xmm15, [rcx + 232]
    jmp     qword [rcx + 72]

%ifidn __OUTPUT_FORMAT__, elf64
section .note.GNU-stack noalloc noexec nowrite progbits
%endif
