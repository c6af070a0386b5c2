; The SMM core's entry: reached from each CPU's SmmEntry16 in 32-bit protected mode with EBX = CPU
; index. Enters long mode with the page tables the core chose (gSmmCr3), takes the CPU's own stack,
; keeps the SSE state (SMM does not save it) and calls SmmCpuEntry; returns with RSM. A CPU's own
; stack is small (it only waits for the SMI to be answered): the CPU that answers it moves to the
; one large stack (SmmOnAnswerStack), so that 64 CPUs fit in TSEG.
bits 32
section .text.header
global SmmCoreHeader
SmmCoreHeader:                          ; SmmCoreHeader in Machine.h
        dd 0x4D4D5351
        dd SmmEntry32
        dw SmmGdtEnd - SmmGdt - 1
        dd SmmGdt
        dd SmmCoreEnd

section .text
global SmmEntry32
extern SmmCoreEnd
extern SmmCpuEntry
CPU_STACK_SIZE equ 0x400
ANSWER_STACK_SIZE equ 0x4000

SmmEntry32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov fs, ax
        mov gs, ax
        mov eax, 0x620                  ; PAE, OSFXSR, OSXMMEXCPT
        mov cr4, eax
        mov eax, [gSmmCr3]
        mov cr3, eax
        mov ecx, 0xC0000080
        rdmsr
        or eax, 0x100
        wrmsr
        mov eax, cr0
        or eax, 0x80000001
        mov cr0, eax
        jmp 0x18:SmmEntry64

bits 64
SmmEntry64:
        mov eax, ebx
        inc eax
        shl rax, 10                     ; CPU_STACK_SIZE
        mov rsp, SmmStacks
        add rsp, rax
        mov rax, rbx
        shl rax, 9
        mov rcx, SmmFxArea
        add rax, rcx
        fxsave [rax]
        push rax
        sub rsp, 8
        mov edi, ebx
        call SmmCpuEntry
        add rsp, 8
        pop rax
        fxrstor [rax]
        rsm
SmmEntry64End:

; void SmmOnAnswerStack (void (*Function) (UINT32), UINT32 Argument): calls Function (Argument) on
; the answering CPU's stack and comes back to the caller's (only one CPU answers at a time).
global SmmOnAnswerStack
SmmOnAnswerStack:
        push rbp                        ; 1 byte
        mov rbp, rsp                    ; 3 bytes
        mov rax, rdi
        mov edi, esi
        mov rsp, SmmAnswerStack + ANSWER_STACK_SIZE
        call rax
        mov rsp, rbp
        pop rbp
        ret
SmmOnAnswerStackEnd:

; For gdb: SmmEntry64 begins each CPU's call chain in SMM (SmmEntry16 and SmmEntry32 reach it by
; jumps; no call, no return address), so its return address is undefined and a backtrace ends there.
; A CIE and one FDE in the form clang writes for the C++ code's frames.
section .debug_frame noalloc noexec nowrite progbits align=8
SmmEntryCie:
        dd .end - .id                   ; length
.id:    dd 0xFFFFFFFF                   ; a CIE
        db 4                            ; version
        db 0                            ; augmentation ""
        db 8, 0                         ; address size, segment selector size
        db 1                            ; code alignment factor
        db 0x78                         ; data alignment factor: -8
        db 16                           ; return address column: RIP
        db 0x0C, 7, 8                   ; DW_CFA_def_cfa RSP+8
        db 0x07, 16                     ; DW_CFA_undefined RIP
        align 8, db 0                   ; DW_CFA_nop
.end:
SmmEntryFde:
        dd .end - .cie
.cie:   dd SmmEntryCie                  ; an FDE of that CIE (its offset in .debug_frame)
        dq SmmEntry64
        dq SmmEntry64End - SmmEntry64
        align 8, db 0
.end:
; SmmOnAnswerStack's frame: the CFA through RBP once it is set, so that a backtrace from the answering
; stack goes on into SmmCpuEntry on the CPU's own.
SmmAnswerFde:
        dd .end - .cie
.cie:   dd SmmEntryCie
        dq SmmOnAnswerStack
        dq SmmOnAnswerStackEnd - SmmOnAnswerStack
        db 0x90, 1                      ; DW_CFA_offset RIP, CFA-8
        db 0x40 + 1                     ; DW_CFA_advance_loc past push rbp
        db 0x0E, 16                     ; DW_CFA_def_cfa_offset 16
        db 0x86, 2                      ; DW_CFA_offset RBP, CFA-16
        db 0x40 + 3                     ; DW_CFA_advance_loc past mov rbp, rsp
        db 0x0D, 6                      ; DW_CFA_def_cfa_register RBP
        align 8, db 0
.end:

section .text
; The poison (format/poison.h) as the quadword an 8-byte aligned address holds.
POISON_QWORD equ 0x9CE591F6B3C78ED9

; Fills the answering stack (the driver runs only there), from its bottom up to RSP, with the poison.
; Keeps RAX (a service's result) and RDI (callee-saved in the driver's convention); uses RCX, RDX and
; R10, free in both conventions. Called on another stack, it stops on #UD.
%macro POISON_BELOW_RSP 0
        mov rdx, rax
        mov r10, rdi
        lea rdi, [rel SmmAnswerStack]
        mov rcx, rsp
        sub rcx, rdi
        cmp rcx, ANSWER_STACK_SIZE
        jbe %%on_answer_stack
        ud2
%%on_answer_stack:
        shr rcx, 3
        mov rax, POISON_QWORD
        cld
        rep stosq
        mov rdi, r10
        mov rax, rdx
%endmacro

; Everything below the caller's frame is dead: poisoned, up to the return address.
global PoisonDeadStack
PoisonDeadStack:
        POISON_BELOW_RSP
        ret

; Where a service the driver called returns to instead of the driver (CALL_LOG's constructor put it
; in the service's return slot): the service's frames are dead now, so the driver's next frames find
; poison, not the service's data. Then on to the driver's own return address.
global ServiceReturned
extern gServiceReturns, gServiceReturnDepth
ServiceReturned:
        POISON_BELOW_RSP
        mov ecx, [rel gServiceReturnDepth]
        test ecx, ecx
        jz .none
        dec ecx
        mov [rel gServiceReturnDepth], ecx
        lea rdx, [rel gServiceReturns]
        jmp [rdx + rcx * 8]
.none:  ud2

section .data
align 16
SmmGdt: dq 0
        dq 0x00CF9B000000FFFF           ; 0x08 32-bit code
        dq 0x00CF93000000FFFF           ; 0x10 data
        dq 0x00AF9B000000FFFF           ; 0x18 64-bit code
SmmGdtEnd:

global gSmmCr3
align 8
gSmmCr3: dq SmmBootPml4                 ; the tables the next SMI enters with

; Boot tables: 4 GiB identity in 2 MiB pages, for the driver's start at boot (legacy region, ROM, pools).
global SmmBootPml4
align 4096
SmmBootPml4:
        dq SmmBootPdpt + 3
        times 511 dq 0
SmmBootPdpt:
        dq SmmBootPd + 0x0003
        dq SmmBootPd + 0x1003
        dq SmmBootPd + 0x2003
        dq SmmBootPd + 0x3003
        times 508 dq 0
SmmBootPd:
%assign i 0
%rep 2048
        dq (i << 21) | 0x83
%assign i i + 1
%endrep

section .bss
align 16
; The answering stack below the CPUs' own, so that a debugger unwinding from it into a CPU's stack
; finds the caller's frame above the callee's, as on one stack.
SmmAnswerStack: resb ANSWER_STACK_SIZE
SmmStacks:  resb CPU_STACK_SIZE * Q35_MAX_CPUS
SmmFxArea:  resb 512 * Q35_MAX_CPUS
