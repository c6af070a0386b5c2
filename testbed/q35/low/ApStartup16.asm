; Start-up code of the application processors, at Q35_AP_BASE (SIPI: CS = Q35_AP_BASE >> 4, IP = 0).
; Each AP takes its first SMI here, which moves its SMBASE into TSEG, one AP at a time: every first
; SMI lands at the default SMBASE and writes the one save-state map there, so that two at once would
; leave with one SMBASE and each other's registers. Then each AP stays in real mode and
; polls the mailbox: the AP whose APIC ID the mailbox names runs INT 15h with the registers normal
; mode put there, so that an SMI is raised from the CPU normal mode chose. Afterwards it clears AX,
; BX and DX, so that its registers in later save-state maps match nothing; the others never load them.
bits 16
org 0

MB        equ Q35_AP_MAILBOX_OFFSET
M_STARTED equ MB + 0
M_RELOC   equ MB + 2
M_COMMAND equ MB + 4
M_AX      equ MB + 6
M_BX      equ MB + 8
M_CX      equ MB + 10
M_DX      equ MB + 12
M_FLAGS   equ MB + 14
M_CPU     equ MB + 16
M_SERVED  equ MB + 18
M_RELOCATING equ MB + 20
STACK_TOP equ 0xD00                     ; one stack: only the AP named runs a call

start:
        cli
        cld
        mov ax, cs
        mov ds, ax
        mov ss, ax
        lock inc word [M_STARTED]
.take:
        lock bts word [M_RELOCATING], 0
        jnc .relocate
        pause
        jmp .take
.relocate:
        xor ax, ax                      ; AL = Q35_SMI_RELOCATE
        out 0xB2, al
        jmp short .relocated            ; the SMI is taken at the end of this block
.relocated:
        mov word [M_RELOCATING], 0      ; the next AP's turn
        mov eax, 1
        cpuid
        shr ebx, 24
        mov bp, bx                      ; BP = this CPU's index (initial APIC ID)
        lock inc word [M_RELOC]
        xor eax, eax                    ; all 32 bits: CPUID filled them
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
.poll:
        pause
        cmp word [M_COMMAND], 1
        jne .poll
        cmp [M_CPU], bp
        jne .poll
.call:
        mov sp, STACK_TOP
        mov ax, [M_AX]
        mov bx, [M_BX]
        mov cx, [M_CX]
        mov dx, [M_DX]
        push ds
        int 0x15
        pop ds
        pushf
        mov [M_AX], ax
        mov [M_BX], bx
        mov [M_CX], cx
        mov [M_DX], dx
        pop word [M_FLAGS]
        mov eax, 1
        cpuid
        shr ebx, 24
        mov [M_SERVED], bx
        xor eax, eax                    ; all 32 bits: CPUID filled them
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
        mov word [M_COMMAND], 2
        jmp .poll

%if $ - $$ > STACK_TOP - 0x100
%error "the start-up code runs into its stack"
%endif
