; Start-up code of the application processors, at Q35_AP_BASE (SIPI: CS = Q35_AP_BASE >> 4, IP = 0).
; Each AP takes its first SMI here, which moves its SMBASE into TSEG, then stays in real mode. AP 0
; serves the mailbox: it runs INT 15h with the registers normal mode put there, so that an SMI is
; raised from a second CPU. Afterwards it clears AX, BX and DX, so that its registers in later
; save-state maps match nothing.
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

start:
        cli
        cld
        mov ax, cs
        mov ds, ax
        mov ss, ax
        mov ax, 1
        lock xadd [M_STARTED], ax       ; AX = this AP's number
        mov bp, ax
        mov bx, ax
        shl bx, 7
        mov sp, 0xD00
        sub sp, bx                      ; 128 bytes of stack each
        xor ax, ax                      ; AL = Q35_SMI_RELOCATE
        out 0xB2, al
        jmp short .relocated            ; the SMI is taken at the end of this block
.relocated:
        lock inc word [M_RELOC]
        xor ax, ax
        xor bx, bx
        xor dx, dx
        test bp, bp
        jnz .park
.poll:
        cmp word [M_COMMAND], 1
        je .call
        pause
        jmp .poll
.call:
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
        xor ax, ax
        xor bx, bx
        xor dx, dx
        mov word [M_COMMAND], 2
        jmp .poll
.park:
        hlt
        jmp .park
