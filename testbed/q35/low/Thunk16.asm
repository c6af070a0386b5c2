; Long mode -> real mode -> long mode, at Q35_THUNK_BASE (below 1 MiB, so that real mode reaches it).
; Called from 64-bit code, System V: RDI = EFI_IA32_REGISTER_SET *, ESI = target (segment << 16 |
; offset, or the interrupt number), EDX = 0 far call (the target ends in retf) or 1 software interrupt.
; Used by normal mode (the legacy client) and inside SMM at boot (FarCall86): it keeps CR3, CR4, EFER,
; GDTR, IDTR and the selectors of its caller and restores them. Interrupts stay off throughout.
bits 64
org Q35_THUNK_BASE

CODE32 equ 0x08
DATA32 equ 0x10
CODE16 equ 0x18
DATA16 equ 0x20
CODE64 equ 0x28
EFER   equ 0xC0000080
REAL_STACK equ Q35_THUNK_BASE - 0x100

; Register set offsets (EFI_DWORD_REGS).
R_EAX equ 0
R_EBX equ 4
R_ECX equ 8
R_EDX equ 12
R_ESI equ 16
R_EDI equ 20
R_EFLAGS equ 24
R_ES equ 28
R_DS equ 34
R_FS equ 36
R_GS equ 38
R_EBP equ 40

thunk64:
        push rbx
        push rbp
        push r12
        push r13
        push r14
        push r15
        pushfq
        cli
        mov [saved_rsp], rsp
        mov [regs_ptr], rdi
        mov [target], esi
        mov [kind], edx
        sgdt [saved_gdtr]
        sidt [saved_idtr]
        mov ax, cs
        mov [saved_cs], ax
        mov ax, ss
        mov [saved_ss], ax
        mov ax, ds
        mov [saved_ds], ax
        mov rax, cr3
        mov [saved_cr3], eax
        mov rax, cr4
        mov [saved_cr4], eax
        mov ecx, EFER
        rdmsr
        mov [saved_efer], eax
        mov rsi, rdi
        mov edi, buffer
        mov ecx, 48
        cld
        rep movsb
        lgdt [thunk_gdtr]
        push CODE32
        mov eax, pm32
        push rax
        o64 retf

bits 32
pm32:
        mov ax, DATA32
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov eax, cr0
        and eax, 0x7FFFFFFF
        mov cr0, eax
        mov ecx, EFER
        rdmsr
        and eax, ~0x100
        wrmsr
        jmp CODE16:pm16

bits 16
pm16:
        mov ax, DATA16
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov fs, ax
        mov gs, ax
        mov eax, cr0
        and eax, 0xFFFFFFFE
        mov cr0, eax
        jmp 0:real

real:
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, REAL_STACK
        lidt [real_idtr]
        push cs                         ; where the call comes back: 0:back
        push word back
        cmp dword [kind], 1
        je .interrupt
        push word [target + 2]
        push word [target]
        call load_registers
        retf                            ; into the target; its retf returns to back
.interrupt:
        add sp, 4                       ; an INT pushes its own return
        mov al, [target]
        mov [int_number], al
        call load_registers
        db 0xCD                         ; int n
int_number:
        db 0
back:
        pushfd
        pop dword [cs:buffer + R_EFLAGS]
        mov [cs:buffer + R_EAX], eax
        mov [cs:buffer + R_EBX], ebx
        mov [cs:buffer + R_ECX], ecx
        mov [cs:buffer + R_EDX], edx
        mov [cs:buffer + R_ESI], esi
        mov [cs:buffer + R_EDI], edi
        mov [cs:buffer + R_EBP], ebp
        mov [cs:buffer + R_ES], es
        mov [cs:buffer + R_DS], ds
        mov [cs:buffer + R_FS], fs
        mov [cs:buffer + R_GS], gs
        cli
        xor ax, ax
        mov ds, ax
        o32 lgdt [thunk_gdtr]
        mov eax, cr0
        or eax, 1
        mov cr0, eax
        jmp dword CODE32:pm32_back

; Loads the caller's registers from the buffer (DS, ES, FS, GS last; flags without IF and TF).
load_registers:
        mov eax, [cs:buffer + R_EFLAGS]
        and eax, ~0x0300
        or eax, 2
        push eax
        popfd
        mov ebx, [cs:buffer + R_EBX]
        mov ecx, [cs:buffer + R_ECX]
        mov edx, [cs:buffer + R_EDX]
        mov esi, [cs:buffer + R_ESI]
        mov edi, [cs:buffer + R_EDI]
        mov ebp, [cs:buffer + R_EBP]
        mov es, [cs:buffer + R_ES]
        mov fs, [cs:buffer + R_FS]
        mov gs, [cs:buffer + R_GS]
        mov eax, [cs:buffer + R_EAX]
        mov ds, [cs:buffer + R_DS]
        ret

bits 32
pm32_back:
        mov ax, DATA32
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov eax, [saved_cr4]
        mov cr4, eax
        mov eax, [saved_cr3]
        mov cr3, eax
        mov ecx, EFER
        rdmsr
        mov eax, [saved_efer]
        wrmsr
        mov eax, cr0
        or eax, 0x80000001
        mov cr0, eax
        jmp CODE64:lm64_back

bits 64
lm64_back:
        lgdt [saved_gdtr]
        lidt [saved_idtr]
        movzx eax, word [saved_cs]
        push rax
        mov eax, lm64_cs
        push rax
        o64 retf
lm64_cs:
        mov ax, [saved_ss]
        mov ss, ax
        mov ax, [saved_ds]
        mov ds, ax
        mov es, ax
        mov rsp, [saved_rsp]
        mov rdi, [regs_ptr]
        mov esi, buffer
        mov ecx, 48
        cld
        rep movsb
        popfq
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbp
        pop rbx
        ret

align 16
thunk_gdt:
        dq 0
        dq 0x00CF9B000000FFFF           ; 0x08 32-bit code
        dq 0x00CF93000000FFFF           ; 0x10 32-bit data
        dq 0x00009B000000FFFF           ; 0x18 16-bit code, base 0, 64 KiB
        dq 0x000093000000FFFF           ; 0x20 16-bit data
        dq 0x00AF9B000000FFFF           ; 0x28 64-bit code
thunk_gdt_end:
thunk_gdtr:
        dw thunk_gdt_end - thunk_gdt - 1
        dd thunk_gdt
        dd 0
real_idtr:
        dw 0x3FF
        dd 0
align 8
saved_rsp:  dq 0
regs_ptr:   dq 0
saved_gdtr: times 10 db 0
saved_idtr: times 10 db 0
saved_cs:   dw 0
saved_ss:   dw 0
saved_ds:   dw 0
saved_cr3:  dd 0
saved_cr4:  dd 0
saved_efer: dd 0
target:     dd 0
kind:       dd 0
buffer:     times 48 db 0
