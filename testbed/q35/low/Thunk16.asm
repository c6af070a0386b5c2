; Long mode -> real mode -> long mode, at Q35_THUNK_BASE (below 1 MiB, so that real mode reaches it).
; Called from 64-bit code, System V: RDI = EFI_IA32_REGISTER_SET *, ESI = target (segment << 16 |
; offset, or the interrupt number), EDX = 0 far call (the target ends in retf), 1 software interrupt,
; or 2 software interrupt traced: the handler runs single-stepped and every port access it makes is
; logged at Q35_PORT_LOG (PortLog in Machine.h), decoded from each instruction before it runs; or 3
; far call bounded: the target runs single-stepped for at most ECX instructions (the simulator's bound
; on a far call), and a call that reaches the bound is abandoned. Returns RAX = 0, or for an abandoned
; call 1 << 32 | CS << 16 | IP of the instruction it stopped at.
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
        mov [bound], ecx
        mov dword [bound_stop], 0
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
        mov esp, REAL_STACK             ; all of ESP: its upper half still holds the caller's
        lidt [real_idtr]
        push cs                         ; where the call comes back: 0:back
        push word back
        cmp dword [kind], 1
        je .interrupt
        cmp dword [kind], 2
        je traced_interrupt
        cmp dword [kind], 3
        je bounded_far_call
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

; Kind 2: like kind 1, but the handler is entered through an IRET that sets TF and left to
; traced_back, which clears it; INT 1 meanwhile points at the tracer.
traced_interrupt:
        add sp, 4                       ; the frame built below returns to traced_back
        mov eax, [4]
        mov [saved_vector1], eax
        mov word [4], tracer            ; INT 1 (single step): 0:tracer
        mov word [6], 0
        mov word [Q35_PORT_LOG], 0
        movzx bx, byte [target]
        shl bx, 2
        mov eax, [bx]
        mov [traced_vector], eax
        mov ax, [buffer + R_EFLAGS]
        and ax, ~0x0300
        or ax, 0x0102                   ; TF
        mov [traced_flags], ax
        call load_registers
        pushf                           ; what the handler's iret comes back with: TF clear
        push cs
        push word traced_back
        push word [cs:traced_flags]     ; into the handler through one step of ours, TF set
        push cs
        push word traced_step
        iret
traced_step:
        jmp far [cs:traced_vector]

traced_back:                            ; TF off again, every register and flag kept
        pushf
        push bp
        mov bp, sp
        and byte [bp + 3], 0xFE
        pop bp
        popf
        push eax
        mov eax, [cs:saved_vector1]
        mov [cs:4], eax
        pop eax
        jmp back

; Kind 3: the target is entered through an IRET that sets TF; its retf comes back to traced_back, which
; clears TF and puts INT 1 back. Each step counts down the bound; at zero the call is abandoned.
bounded_far_call:
        add sp, 4                       ; the frame built below returns to traced_back
        mov eax, [4]
        mov [saved_vector1], eax
        mov word [4], counter           ; INT 1 (single step): 0:counter
        mov word [6], 0
        mov ax, [buffer + R_EFLAGS]
        and ax, ~0x0300
        or ax, 0x0102                   ; TF
        mov [traced_flags], ax
        call load_registers
        push cs                         ; the target's retf
        push word traced_back
        push word [cs:traced_flags]
        push word [cs:target + 2]
        push word [cs:target]
        iret

counter:
        dec dword [cs:bound]
        jz .reached
        iret
.reached:                               ; the stack back to the thunk's own, the registers as they are
        push bp
        mov bp, sp
        push ax
        mov ax, [bp + 2]
        mov [cs:bound_stop], ax         ; IP
        mov ax, [bp + 4]
        mov [cs:bound_stop + 2], ax     ; CS
        pop ax
        pop bp
        mov byte [cs:bound_stop + 4], 1
        push eax
        mov eax, [cs:saved_vector1]
        mov [cs:4], eax
        pop eax
        push word 0
        pop ss
        mov esp, REAL_STACK
        jmp back

; INT 1 after each traced instruction: decodes the next one (IP, CS on the stack) and logs an IN, OUT,
; INS or OUTS with its port (the immediate or DX) and width. Changes no register and no flag.
PORT_LOG_ENTRIES equ 15
tracer:
        push bp
        mov bp, sp
        push ax
        push bx
        push cx
        push si
        push ds
        lds si, [bp + 2]
        xor cx, cx
.prefix:
        lodsb
        cmp al, 0x66
        jne .other_prefix
        mov cl, 1
        jmp .prefix
.other_prefix:
        cmp al, 0x67
        je .prefix
        cmp al, 0x26
        je .prefix
        cmp al, 0x2E
        je .prefix
        cmp al, 0x36
        je .prefix
        cmp al, 0x3E
        je .prefix
        cmp al, 0x64
        je .prefix
        cmp al, 0x65
        je .prefix
        cmp al, 0xF0
        je .prefix
        cmp al, 0xF2
        je .prefix
        cmp al, 0xF3
        je .prefix
        mov bh, al                      ; the opcode: bit 0 word (dword with 66h), bit 1 out
        mov bl, 1
        test al, 1
        jz .sized
        mov bl, 2
        test cl, cl
        jz .sized
        mov bl, 4
.sized:
        and al, 0xFC
        cmp al, 0xE4                    ; in/out with an immediate port
        je .immediate
        cmp al, 0xEC                    ; in/out through DX
        je .through_dx
        cmp al, 0x6C                    ; ins/outs through DX
        je .through_dx
        jmp .done
.immediate:
        lodsb
        xor ah, ah
        jmp .log
.through_dx:
        mov ax, dx
.log:
        mov si, [cs:Q35_PORT_LOG]
        cmp si, PORT_LOG_ENTRIES
        jae .count
        shl si, 2
        mov [cs:Q35_PORT_LOG + 4 + si], ax
        mov [cs:Q35_PORT_LOG + 6 + si], bl
        shr bh, 1
        and bh, 1
        mov [cs:Q35_PORT_LOG + 7 + si], bh
.count:
        inc word [cs:Q35_PORT_LOG]
.done:
        pop ds
        pop si
        pop cx
        pop bx
        pop ax
        pop bp
        iret

bits 32
pm32_back:
        mov ax, DATA32
        mov ds, ax
        mov es, ax
        mov ss, ax
        ; The way back pushes before the caller's RSP returns: onto the thunk's own stack, not onto
        ; the 16-bit code's SP joined to whatever upper half ESP kept (the caller's stack, in SMRAM).
        mov esp, REAL_STACK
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
        mov rax, [bound_stop]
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
saved_vector1: dd 0
traced_vector: dd 0
traced_flags:  dw 0
bound:         dd 0
align 8
bound_stop:    dq 0                     ; IP, CS, then 1 when the bound was reached
%if $ - $$ > Q35_PORT_LOG - Q35_THUNK_BASE
%error "the thunk overlaps the port log"
%endif
