; The INT 15h hook image on a real legacy BIOS: a disk image that SeaBIOS boots in QEMU. The boot
; sector loads the rest; the program places the built Int15Hook.bin at an address that is not a
; multiple of 16, initialises it as the driver does, writes the parameter bytes, then checks over INT 15h
; what the hook answers itself and what it passes on to the BIOS. Each check prints "ok - ..." or
; "not ok - ..." on COM1; the run ends through the isa-debug-exit port: 0x10 all passed, 0x11 not.
; The software SMI of 5F12h is checked outside, in QEMU's interrupt log.
bits 16
org 0x7C00

COM1            equ 0x3F8
EXIT_PORT       equ 0xF4
EXIT_PASSED     equ 0x10
EXIT_FAILED     equ 0x11
HOOK_SEGMENT    equ 0x5000
HOOK_OFFSET     equ 0x0007          ; image at 50007h
RECORD_WORDS    equ 20              ; ES, DS, EDI, ESI, EBP, ESP, EBX, EDX, ECX, EAX, EFLAGS
FLAGS_OFFSET    equ 36              ; of EFLAGS in a record
FLAGS_COMPARED  equ 0x0CD5          ; OF DF SF ZF AF PF CF in the low word; the high word whole

boot:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov ax, 0x0200 | PROGRAM_SECTORS
        mov cx, 0x0002                  ; cylinder 0, sector 2
        xor dh, dh                      ; head 0; DL is the boot drive the BIOS gave
        mov bx, 0x7E00
        int 0x13
        jc .unreadable
        jmp main
.unreadable:
        mov al, EXIT_FAILED
        out EXIT_PORT, al
        hlt
        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---------------------------------------------------------------------------------------------
program:

; Prints the zero-terminated string at SI on COM1.
print:
        push ax
        push dx
.next:  lodsb
        test al, al
        jz .end
        mov ah, al
        mov dx, COM1 + 5
.wait:  in al, dx
        test al, 0x20
        jz .wait
        mov al, ah
        mov dx, COM1
        out dx, al
        jmp .next
.end:   pop dx
        pop ax
        ret

; Reports the check named at SI: passed when ZF is set.
report:
        jnz .failed
        push si
        mov si, text_ok
        call print
        pop si
        jmp .name
.failed:
        inc word [failures]
        push si
        mov si, text_not_ok
        call print
        pop si
.name:  call print
        mov si, text_newline
        call print
        ret

; INT 15h with the registers as set; the 32-bit registers, segments and flags it returns go to the
; record that record_pointer names.
int15_record:
        int 0x15
        pushfd
        pushad                          ; EAX ECX EDX EBX ESP EBP ESI EDI
        push ds
        push es
        mov si, sp
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov di, [record_pointer]
        mov cx, RECORD_WORDS
        rep movsw
        pop es
        pop ds
        popad
        popfd
        ret

; ZF set when the CX words at SI and DI are equal.
same_words:
        push si
        push di
        push cx
        repe cmpsw
        pop cx
        pop di
        pop si
        ret

; The three functions the hook does not serve, each into its record, every register set first. The
; upper halves and the registers a function does not use hold markers, so that a hook that clobbers
; them on the way to the BIOS or back is seen.
%macro CALL_PASSED_ON 1                 ; %1: 0 before the hook, 1 after
        mov esi, 0x51E80001
        mov ebp, 0xB9E80002
        mov eax, 0xE820
        mov edx, 0x534D4150             ; 'SMAP'
        xor ebx, ebx
        mov ecx, 20
        mov edi, e820_entry
        mov word [record_pointer], record_e820 + 2 * RECORD_WORDS * %1
        call int15_record
        mov si, e820_entry
        mov di, e820_map + 20 * %1
        mov cx, 20
        rep movsb
        mov ebx, 0xB0C00003
        mov ecx, 0xC0C00004
        mov edx, 0xD0C00005
        mov esi, 0x51C00006
        mov edi, 0xD1C00007
        mov ebp, 0xB9C00008
        mov eax, 0xEAC0C000
        mov word [record_pointer], record_c0 + 2 * RECORD_WORDS * %1
        call int15_record
        xor ax, ax
        mov es, ax
        mov ebx, 0xB05F0009
        mov ecx, 0xC05F000A
        mov edx, 0xD05F000B
        mov esi, 0x515F000C
        mov edi, 0xD15F000D
        mov ebp, 0xB95F000E
        mov eax, 0xEA5F5F13             ; the hook serves 5F10h-5F12h only; the BIOS knows no 5F13h
        mov word [record_pointer], record_unknown + 2 * RECORD_WORDS * %1
        call int15_record
        xor ax, ax
        mov es, ax
        xor ebx, ebx
        xor ecx, ecx
        xor edx, edx
        xor esi, esi
        xor edi, edi
        xor ebp, ebp
%endmacro

main:
        mov si, text_start
        call print

        ; What the BIOS answers before the hook is there, and its INT 15h vector.
        CALL_PASSED_ON 0
        mov eax, [0x15 * 4]
        mov [bios_int15], eax

        ; Place the image at 50007h and initialise it as the driver does: far call to byte 3 with
        ; AX = SMI value and DX = command port.
        push es
        mov ax, HOOK_SEGMENT
        mov es, ax
        mov si, hook_image
        mov di, HOOK_OFFSET
        mov cx, hook_image_end - hook_image
        rep movsb
        pop es
        call initialise
        mov si, text_init_keeps
        call report

        ; The parameter bytes, after the initialisation.
        push es
        mov ax, HOOK_SEGMENT
        mov es, ax
        mov dword [es:HOOK_OFFSET + 6], 0x055A3C01
        pop es

        ; INT 15h now leads into the image.
        cmp word [0x15 * 4 + 2], HOOK_SEGMENT
        jne .vector_checked
        mov ax, [0x15 * 4]
        cmp ax, HOOK_OFFSET + 18
        jb .vector_outside
        cmp ax, HOOK_OFFSET + hook_image_end - hook_image
        jae .vector_outside
        cmp ax, ax                      ; ZF set: inside
        jmp .vector_checked
.vector_outside:
        or sp, sp                       ; ZF clear
.vector_checked:
        mov si, text_vector
        call report

        ; 5F10h: the parameter bytes, AX = 0, CF clear.
        mov ax, 0x5F10
        xor bx, bx
        xor cx, cx
        stc
        int 0x15
        jc .f10_carry
        cmp ax, 0
        jne .f10
        cmp bx, 0x3C01
        jne .f10
        cmp cx, 0x055A
        jmp .f10
.f10_carry:
        or sp, sp
.f10:   mov si, text_5f10
        call report

        ; 5F11h: the kept SMI value and port, the image's segment:offset.
        mov ax, 0x5F11
        stc
        int 0x15
        jc .f11_carry
        cmp ax, 0x00C1
        jne .f11
        cmp dx, 0x00B2
        jne .f11
        cmp bx, HOOK_SEGMENT
        jne .f11
        cmp cx, HOOK_OFFSET
        jmp .f11
.f11_carry:
        or sp, sp
.f11:   mov si, text_5f11
        call report

        ; E820h, C0h and an unknown function reach the BIOS: results and flags as without the hook.
        CALL_PASSED_ON 1
        mov si, record_e820
        mov di, record_e820 + 2 * RECORD_WORDS
        call compare_records
        jne .e820
        mov si, e820_map
        mov di, e820_map + 20
        mov cx, 10
        call same_words
.e820:  mov si, text_e820
        call report
        mov si, record_c0
        mov di, record_c0 + 2 * RECORD_WORDS
        call compare_records
        mov si, text_c0
        call report
        mov si, record_unknown
        mov di, record_unknown + 2 * RECORD_WORDS
        call compare_records
        jne .unknown
        test byte [record_unknown + 2 * RECORD_WORDS + FLAGS_OFFSET], 1   ; CF set: the BIOS refused it
        jz .unknown_fail
        cmp ax, ax
        jmp .unknown
.unknown_fail:
        or ax, 1                        ; ZF clear
.unknown:
        mov si, text_unknown
        call report

        ; A second initialisation keeps the chain: the vector stays, the image still knows the BIOS's.
        mov eax, [0x15 * 4]
        mov [hooked_int15], eax
        call initialise
        mov eax, [0x15 * 4]
        cmp eax, [hooked_int15]
        jne .again
        push es
        mov ax, HOOK_SEGMENT
        mov es, ax
        mov eax, [es:HOOK_OFFSET + 14]
        pop es
        cmp eax, [bios_int15]
        jne .again
        CALL_PASSED_ON 1
        mov si, record_e820
        mov di, record_e820 + 2 * RECORD_WORDS
        call compare_records
.again: mov si, text_again
        call report

        ; 5F12h: a software SMI through the command port (QEMU's log shows it), then CF clear.
        mov ax, 0x5F12
        stc
        int 0x15
        jc .f12_carry
        cmp dx, 0x00B2
        jmp .f12
.f12_carry:
        or sp, sp
.f12:   mov si, text_5f12
        call report

        cmp word [failures], 0
        jne .failed
        mov si, text_passed
        call print
        mov al, EXIT_PASSED
        out EXIT_PORT, al
        hlt
.failed:
        mov si, text_failed
        call print
        mov al, EXIT_FAILED
        out EXIT_PORT, al
        hlt

; Far call of the image's byte 3 with AX = 0xC1, DX = 0xB2 and a marker in BX; ZF set when it came
; back with CF clear and AX, BX, DX kept.
initialise:
        mov ax, 0x00C1
        mov dx, 0x00B2
        mov bx, 0x1234
        stc
        call far [init_entry]
        jc .carry
        cmp ax, 0x00C1
        jne .done
        cmp dx, 0x00B2
        jne .done
        cmp bx, 0x1234
.done:  ret
.carry: or sp, sp
        ret

; ZF set when two records agree: every register and segment in all its bits, and the flags under
; FLAGS_COMPARED.
compare_records:
        mov cx, RECORD_WORDS - 2
        call same_words
        jne .done
        mov ax, [si + FLAGS_OFFSET + 2]
        cmp ax, [di + FLAGS_OFFSET + 2]
        jne .done
        mov ax, [si + FLAGS_OFFSET]
        xor ax, [di + FLAGS_OFFSET]
        test ax, FLAGS_COMPARED
.done:  ret

init_entry:     dw HOOK_OFFSET + 3, HOOK_SEGMENT
record_pointer: dw 0
failures:       dw 0
bios_int15:     dd 0
hooked_int15:   dd 0

text_start:     db "hook on SeaBIOS: image at 5000:0007 (linear 50007h)", 13, 10, 0
text_ok:        db "ok - ", 0
text_not_ok:    db "not ok - ", 0
text_newline:   db 13, 10, 0
text_init_keeps: db "initialisation returns with CF clear and AX, BX, DX kept", 0
text_vector:    db "INT 15h vector points into the image", 0
text_5f10:      db "5F10h answers the parameter bytes 01 3C 5A 05", 0
text_5f11:      db "5F11h answers AX=00C1 DX=00B2 BX:CX=5000:0007", 0
text_e820:      db "E820h reaches the BIOS: 32-bit registers, flags and map entry unchanged", 0
text_c0:        db "C0h reaches the BIOS: 32-bit registers and flags unchanged", 0
text_unknown:   db "5F13h reaches the BIOS and is refused with CF set, as without the hook", 0
text_again:     db "a second initialisation keeps the vector and the BIOS's handler behind it", 0
text_5f12:      db "5F12h returns with CF clear and DX=00B2", 0
text_passed:    db "all checks passed", 13, 10, 0
text_failed:    db "some checks failed", 13, 10, 0

hook_image:
        incbin HOOK_BIN
hook_image_end:

record_e820:    times 2 * RECORD_WORDS dw 0
record_c0:      times 2 * RECORD_WORDS dw 0
record_unknown: times 2 * RECORD_WORDS dw 0
e820_entry:     times 20 db 0
e820_map:       times 40 db 0

program_end:
PROGRAM_SECTORS equ (program_end - program + 511) / 512
        times 0x8000 - ($ - $$) db 0    ; a 32 KiB disk
