; A stand-in for a platform's own Compatibility16 BIOS, built to behave the way real ones do rather than
; the way our simulator's BIOS does. 128 KiB, so that it fills E0000h-FFFFFh once placed to end at 1 MiB.
;
;   E0000h-EDC7Fh  free space of the E0000h block      F0000h-F7FFFh  free space of the F0000h block
;   F8000h-        code, data, GDT                     FFE80h         the Compatibility16 table
;
; Function 0 (ES:BX = the initialisation table): wants at least 4 KiB of low pool memory; walks PCI
; bus 0 and reads the CMOS shutdown byte; programs both interrupt controllers and fails with 8007h
; unless the masks read back; then, in a 32-bit protected-mode excursion, copies its INT 15h handler
; to the start of the low pool, keeps its allocator state in that pool (so the pool must stay intact)
; and marks the high pool. Every vector points to an IRET, INT 15h to the handler in the pool, which
; answers E801h (15 MiB above 1 MiB) and reports every other function unsupported (AH = 86h, CF).
;
; Function 6 (Legacy16GetTableAddress): BX bit 1 the E0000h block, bit 0 the F0000h block (0: E
; first); allocates from the top of the block down, alignment raised to 16; answers DS = address / 16,
; BX = 0 (an E0000h-block answer reads like EDB9:0000). A failure answers FAIL_AX, with CF set when
; FAIL_CARRY is 1: not the code the CSM's own BIOS reports.
;
; Variants (nasm -D): E_FREE_END (top of the E0000h free space), FAIL_AX, FAIL_CARRY, BAD_CHECKSUM
; (the table does not sum to 0), TABLE_OFFSET (where in the F0000h block the table lies, FE80h by
; default), INIT_FAILS (function 0 answers 8003h), INIT_HANGS (function 0 never returns), ZERO_LENGTH (the
; table's TableLength is 0), DECOY_OFFSET (a second "$EFI" below the table, naming the same dispatcher
; but not summing to 0), SMI_IN_GET_TABLE (function 6 raises the hook's SMI, out 0xB2 with AL = C1h, before
; it allocates: BX still names the region asked for), GET_TABLE_HANGS (function 6 never returns).

%ifndef E_FREE_END
%define E_FREE_END 0xEDC80
%endif
%ifndef FAIL_AX
%define FAIL_AX 0x0001
%endif
%ifndef FAIL_CARRY
%define FAIL_CARRY 1
%endif
%ifndef TABLE_OFFSET
%define TABLE_OFFSET 0xFE80
%endif
%ifndef BAD_CHECKSUM
%define BAD_CHECKSUM 0
%endif

bits 16
cpu 686

F_FREE_START    equ 0xF0000
F_FREE_END      equ 0xF8000
E_FREE_START    equ 0xE0000
POOL_STATE      equ 0x100           ; allocator state at this offset in the low pool
INIT_LOW_PMM    equ 32              ; EFI_TO_COMPATIBILITY16_INIT_TABLE.LowPmmMemory
INIT_LOW_SIZE   equ 36
INIT_HIGH_PMM   equ 4
INIT_HIGH_SIZE  equ 8

section eseg start=0 vstart=0
        times 0x10000 db 0

section fseg start=0x10000 vstart=0
        times 0x8000 db 0           ; F0000h-F7FFFh, handed out top down

pool_base:      dd 0                ; linear address of the low pool (16-byte aligned)
pool_seg:       dw 0
high_base:      dd 0
pci_found:      dw 0
cmos_shutdown:  db 0

dispatcher:
        cmp ax, 0
        je initialize
        cmp ax, 6
        je get_table_address
        mov ax, 0x8003
        stc
        retf

; ------------------------------------------------------------------------------------------------
initialize:
%ifdef INIT_FAILS
        mov ax, 0x8003
        stc
        retf
%endif
%ifdef INIT_HANGS
.forever:
        jmp .forever
%endif
        pushad
        push ds
        push es
        mov ax, cs
        mov ds, ax
        cmp dword [es:bx + INIT_LOW_SIZE], 0x1000
        jb init_no_pool
        mov eax, [es:bx + INIT_LOW_PMM]
        add eax, 15
        and eax, ~15
        mov [pool_base], eax
        shr eax, 4
        mov [pool_seg], ax
        xor eax, eax
        cmp dword [es:bx + INIT_HIGH_SIZE], 0
        je .no_high
        mov eax, [es:bx + INIT_HIGH_PMM]
.no_high:
        mov [high_base], eax

        ; PCI bus 0: count the devices that answer (none on an idle platform).
        xor cx, cx
        mov ebx, 0x80000000
.pci:   mov dx, 0xCF8
        mov eax, ebx
        out dx, eax
        mov dx, 0xCFC
        in eax, dx
        cmp ax, 0xFFFF
        je .pci_next
        inc word [pci_found]
.pci_next:
        add ebx, 0x800
        inc cx
        cmp cx, 32
        jb .pci

        mov al, 0x8F                    ; NMI off, shutdown status byte
        out 0x70, al
        in al, 0x71
        mov [cmos_shutdown], al

        ; Interrupt controllers: vectors 08h and 70h, cascade on IRQ 2, everything masked but the cascade.
        mov al, 0x11
        out 0x20, al
        out 0xA0, al
        mov al, 0x08
        out 0x21, al
        mov al, 0x70
        out 0xA1, al
        mov al, 0x04
        out 0x21, al
        mov al, 0x02
        out 0xA1, al
        mov al, 0x01
        out 0x21, al
        out 0xA1, al
        mov al, 0xFB
        out 0x21, al
        mov al, 0xFF
        out 0xA1, al
        in al, 0x21
        cmp al, 0xFB
        jne init_pic_failed
        in al, 0xA1
        cmp al, 0xFF
        jne init_pic_failed

        ; The 32-bit excursion: handler and allocator state into the low pool, a mark in the high pool.
        cli
        o32 lgdt [gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(0xF0000 + pm32)
bits 32
pm32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov edi, [0xF0000 + pool_base]
        mov esi, 0xF0000 + pool_int15
        mov ecx, pool_int15_end - pool_int15
        cld
        rep movsb
        mov edi, [0xF0000 + pool_base]
        mov dword [edi + POOL_STATE + 0], E_FREE_END
        mov dword [edi + POOL_STATE + 4], E_FREE_START
        mov dword [edi + POOL_STATE + 8], F_FREE_END
        mov dword [edi + POOL_STATE + 12], F_FREE_START
        mov edi, [0xF0000 + high_base]
        test edi, edi
        jz .no_mark
        mov dword [edi], 0x4D4D5048     ; "HPMM"
.no_mark:
        jmp 0x18:pm16
bits 16
pm16:
        mov ax, 0x20
        mov ds, ax
        mov es, ax
        mov eax, cr0
        and al, 0xFE
        mov cr0, eax
        jmp 0xF000:real_again
real_again:
        mov ax, cs
        mov ds, ax

        xor ax, ax
        mov es, ax
        xor di, di
        mov cx, 256
.vector:
        mov word [es:di], default_interrupt
        mov word [es:di + 2], 0xF000
        add di, 4
        loop .vector
        mov word [es:0x15 * 4], 0
        mov ax, [pool_seg]
        mov [es:0x15 * 4 + 2], ax
        mov word [es:0x413], 640

        pop es
        pop ds
        popad
        xor ax, ax
        clc
        retf
init_no_pool:
        mov si, 0x8009
        jmp init_failed
init_pic_failed:
        mov si, 0x8007
init_failed:
        mov [cs:init_status], si
        pop es
        pop ds
        popad
        mov ax, [cs:init_status]
        stc
        retf
init_status:    dw 0

; ------------------------------------------------------------------------------------------------
; BX = region, CX = length, DX = alignment. The state {E top, E bottom, F top, F bottom} is in the pool.
get_table_address:
%ifdef GET_TABLE_HANGS
.forever:
        jmp .forever
%endif
%ifdef SMI_IN_GET_TABLE
        push ax
        mov al, 0xC1
        out 0xB2, al
        pop ax
%endif
        push es
        push esi
        push edi
        push ecx
        push edx
        mov es, [cs:pool_seg]
        mov si, dx                      ; alignment = lowest set bit of DX, at least 16
        neg si
        and si, dx
        cmp si, 16
        jae .aligned
        mov si, 16
.aligned:
        dec si
        movzx esi, si
        movzx ecx, cx
        jecxz .fail
        test bx, 3
        jnz .chosen
        mov bx, 3
.chosen:
        test bx, 2
        jz .try_f
        mov di, POOL_STATE
        call allocate
        jnc .got
.try_f: test bx, 1
        jz .fail
        mov di, POOL_STATE + 8
        call allocate
        jc .fail
.got:   shr eax, 4
        mov ds, ax
        xor bx, bx
        xor ax, ax
        pop edx
        pop ecx
        pop edi
        pop esi
        pop es
        clc
        retf
.fail:  mov ax, FAIL_AX
        pop edx
        pop ecx
        pop edi
        pop esi
        pop es
%if FAIL_CARRY
        stc
%else
        clc
%endif
        retf

; ES:DI -> {top, bottom}; ECX = length, ESI = alignment mask. CF clear: EAX = the address, the new top.
allocate:
        mov eax, [es:di]
        sub eax, ecx
        jb .none
        not esi
        and eax, esi
        not esi
        cmp eax, [es:di + 4]
        jb .none
        mov [es:di], eax
        clc
        ret
.none:  stc
        ret

default_interrupt:
        iret

; Runs from the low pool: position independent, no data of its own.
pool_int15:
        cmp ax, 0xE801
        jne .unsupported
        mov ax, 0x3C00
        mov cx, ax
        xor bx, bx
        xor dx, dx
        push bp
        mov bp, sp
        and word [bp + 6], 0xFFFE
        pop bp
        iret
.unsupported:
        push bp
        mov bp, sp
        or word [bp + 6], 1
        pop bp
        mov ah, 0x86
        iret
pool_int15_end:

        align 8
gdt:    dq 0
        dq 0x00CF9A000000FFFF           ; 08h 32-bit code, flat
        dq 0x00CF92000000FFFF           ; 10h 32-bit data, flat
        dq 0x00009A0F0000FFFF           ; 18h 16-bit code at F0000h
        dq 0x000092000000FFFF           ; 20h 16-bit data at 0, 64 KiB (real-mode limits back)
gdt_end:
gdtr:   dw gdt_end - gdt - 1
        dd 0xF0000 + gdt

; ------------------------------------------------------------------------------------------------
DISPATCHER_OFFSET equ dispatcher - $$
%ifdef ZERO_LENGTH
TABLE_LENGTH      equ 0
%else
TABLE_LENGTH      equ table_end - table
%endif
%ifdef DECOY_OFFSET
        times DECOY_OFFSET - ($ - $$) db 0
decoy:
        dd 0x24454649
        db 0x5A                         ; whatever: the decoy does not sum to 0
        db table_end - table
        db 1, 0, 7, 0
        dw 0
        dw 0xF000
        dw DISPATCHER_OFFSET
        times 0x53 - ($ - decoy) db 0
%endif
        times TABLE_OFFSET - ($ - $$) db 0
TABLE_SUM         equ 0x24 + 0x45 + 0x46 + 0x49 + TABLE_LENGTH + 1 + 7 + 0xF0 + (DISPATCHER_OFFSET & 0xFF) + (DISPATCHER_OFFSET >> 8) + BAD_CHECKSUM
table:
        dd 0x24454649                   ; Signature
        db (0x100 - (TABLE_SUM & 0xFF)) & 0xFF
        db TABLE_LENGTH
        db 1, 0                         ; EfiMajorRevision, EfiMinorRevision
        db 7, 0                         ; TableMajorRevision, TableMinorRevision
        dw 0
        dw 0xF000                       ; Compatibility16CallSegment
        dw DISPATCHER_OFFSET            ; Compatibility16CallOffset
        times 0x53 - ($ - table) db 0   ; the rest of the table, all zero
table_end:

        times 0xFFF0 - ($ - $$) db 0
reset:  hlt
        jmp reset
        times 0x10000 - ($ - $$) db 0
