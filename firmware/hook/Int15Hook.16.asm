; The INT 15h hook image: a flat 16-bit binary placed by the driver in the E0000h block.
;
; It runs at whatever segment:offset the BIOS allocation gives it, so it finds its own start at run time
; (call/pop) and never relies on the image starting at offset 0 of its code segment.
;
; Layout (offsets from the image start):
;   0..2   jump to the initialisation (an entry at 0 behaves like the one at 3)
;   3..5   initialisation entry, far-called with AX = SMI value, DX = SMI command port; returns with retf
;   6..9   parameter bytes, written by the driver after the initialisation
;   10..   kept SMI value and command port, the previous INT 15h vector, then code
;
; The INT 15h functions served (every other AX is passed on to the previous vector untouched):
;   AX = 5F10h  get parameter bytes:  BL = byte 6, BH = byte 7, CL = byte 8, CH = byte 9, AX = 0, CF clear
;   AX = 5F11h  get initialisation values: AX = kept SMI value, DX = kept command port,
;               BX = image segment, CX = image offset within it, CF clear
;   AX = 5F12h  request the SMM service: AL = kept SMI value, BX = DX = kept command port, out dx, al;
;               returns AX, BX, DX as the SMI left them, CF clear
; Registers not named as outputs are preserved. The handler only reads its own bytes, so it works with
; the legacy region locked.

bits 16
org 0

FN_GET_PARAMETERS   equ 0x5F10
FN_GET_INIT_VALUES  equ 0x5F11
FN_REQUEST_SMI      equ 0x5F12
IVT_INT15           equ 0x15 * 4

image_start:
        jmp short init                  ; 0
        nop
        jmp short init                  ; 3: initialisation entry
        nop
parameters:
        db 0, 0, 0, 0                   ; 6..9
kept_smi_value:     dw 0                ; 10
kept_command_port:  dw 0                ; 12
previous_offset:    dw 0                ; 14
previous_segment:   dw 0                ; 16

; Far-called with AX = SMI value, DX = command port. Keeps both, hooks INT 15h. Preserves every register.
init:
        pushf
        push bx
        push ax
        push ds
        call .here
.here:  pop bx
        lea bx, [bx - .here]            ; bx = offset of the image start in CS
        mov [cs:bx + kept_smi_value], ax
        mov [cs:bx + kept_command_port], dx
        xor ax, ax
        mov ds, ax
        cli
        ; Called twice, the image must not save itself as its own predecessor (INT 15h would loop).
        lea ax, [bx + handler]
        cmp [IVT_INT15], ax
        jne .hook
        mov ax, cs
        cmp [IVT_INT15 + 2], ax
        je .done
.hook:  mov ax, [IVT_INT15]
        mov [cs:bx + previous_offset], ax
        mov ax, [IVT_INT15 + 2]
        mov [cs:bx + previous_segment], ax
        lea ax, [bx + handler]
        mov [IVT_INT15], ax
        mov [IVT_INT15 + 2], cs
.done:  pop ds
        pop ax
        pop bx
        popf
        clc
        retf

handler:
        pushf                           ; the entry flags, for the chain
        cmp ax, FN_GET_PARAMETERS
        je get_parameters
        cmp ax, FN_GET_INIT_VALUES
        je get_init_values
        cmp ax, FN_REQUEST_SMI
        je request_smi
        popf
        ; Chain: build the previous vector as a far return address and leave through it with every
        ; register and the flags as they came (only mov, lea, push, pop and call below: no flag changes).
        push ax                         ; room for the target segment
        push ax                         ; room for the target offset
        push bp
        mov bp, sp
        push bx
        call .here
.here:  pop bx
        lea bx, [bx - .here]
        push ax
        mov ax, [cs:bx + previous_offset]
        mov [bp + 2], ax
        mov ax, [cs:bx + previous_segment]
        mov [bp + 4], ax
        pop ax
        pop bx
        pop bp
        retf                            ; to the previous handler, with the caller's IP, CS, FLAGS on the stack

get_parameters:
        popf
        call image_base_in_bx
        mov cx, [cs:bx + parameters + 2]
        mov bx, [cs:bx + parameters]
        xor ax, ax
        jmp return_carry_clear

get_init_values:
        popf
        call image_base_in_bx
        mov ax, [cs:bx + kept_smi_value]
        mov dx, [cs:bx + kept_command_port]
        mov cx, bx
        mov bx, cs
        jmp return_carry_clear

request_smi:
        popf
        call image_base_in_bx
        mov ax, [cs:bx + kept_smi_value]
        mov dx, [cs:bx + kept_command_port]
        mov bx, dx
        out dx, al                      ; software SMI: AL = value, BX = DX = command port
        jmp return_carry_clear

; Returns the offset of the image start in CS in BX; changes nothing else but the flags.
image_base_in_bx:
        call .here
.here:  pop bx
        sub bx, .here
        ret

return_carry_clear:
        push bp
        mov bp, sp
        and word [bp + 6], 0xFFFE       ; the caller's FLAGS: CF clear
        pop bp
        iret
