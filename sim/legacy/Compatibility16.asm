; The simulator's Compatibility16 BIOS: a 64 KiB flat binary loaded at F0000h (CS = F000h, offset 0 = F0000h).
;
;   0000h-DFFFh  free space of the F0000h block, handed out by Legacy16GetTableAddress
;   E000h-       code, data, and the Compatibility16 table (signature 24454649h, on a 16-byte boundary)
;   FFF0h        reset vector (a halt: the simulator never resets)
;
; The dispatcher is far-called with the function in AX and returns with retf; CF set and AX != 0 report
; a failure (AX = 8000h | the low bits of the status: 8002h invalid parameter, 8003h unsupported,
; 8009h out of resources).
;   AX = 0  Legacy16InitializeYourself: ES:BX = the initialisation table (0:0 is refused with 8002h; this
;           BIOS needs none of the pools it offers). Fills the interrupt table (every vector an IRET,
;           INT 15h the default handler), sets the base memory size in the BDA and resets the allocators.
;   AX = 6  Legacy16GetTableAddress: BX = region (bit 0 F0000h block, bit 1 E0000h block, 0 either;
;           the F0000h block is tried first), CX = length (not 0), DX = alignment (its lowest set bit;
;           0 means 1). Returns DS:BX = the allocated bytes (DS = F000h or E000h), AX = 0.
;
; The allocators' bookkeeping lives in this binary's own data inside the legacy region: like a real
; shadowed BIOS, it can allocate only while the caller keeps the region unlocked (the driver does).

bits 16
cpu 386
org 0

F_FREE_START    equ 0x0000
F_FREE_END      equ 0xE000
BDA_MEMORY_SIZE equ 0x413

        times F_FREE_START db 0
        times F_FREE_END - ($ - $$) db 0

; ------------------------------------------------------------------------------------------------
; Allocators: {next linear address, limit linear address} per block.
f_block:        dd 0xF0000 + F_FREE_START, 0xF0000 + F_FREE_END
e_block:        dd 0xE0000, 0xF0000

dispatcher:
        cmp ax, 0
        je initialize
        cmp ax, 6
        je get_table_address
        mov ax, 0x8003
        stc
        retf

initialize:
        mov ax, es
        or ax, bx
        jnz .table
        mov ax, 0x8002
        stc
        retf
.table: push es
        push di
        push cx
        push eax
        xor ax, ax
        mov es, ax
        xor di, di
        mov cx, 256
.vector:
        mov word [es:di], default_interrupt
        mov word [es:di + 2], 0xF000
        add di, 4
        loop .vector
        mov word [es:0x15 * 4], int15_default
        mov word [es:BDA_MEMORY_SIZE], 640
        mov dword [cs:f_block], 0xF0000 + F_FREE_START
        mov dword [cs:f_block + 4], 0xF0000 + F_FREE_END
        mov dword [cs:e_block], 0xE0000
        mov dword [cs:e_block + 4], 0xF0000
        pop eax
        pop cx
        pop di
        pop es
        xor ax, ax
        clc
        retf

get_table_address:
        push esi
        push edi
        push ecx
        push edx
        test cx, cx
        jz .invalid
        mov si, dx                      ; alignment mask = lowest set bit of DX, less one
        neg si
        and si, dx
        jz .mask
        dec si
.mask:  movzx esi, si
        movzx ecx, cx
        mov di, bx
        test di, 3
        jnz .regions
        mov di, 3
.regions:
        test di, 1
        jz .try_e
        mov bx, f_block
        call allocate
        jnc .done
.try_e: test di, 2
        jz .full
        mov bx, e_block
        call allocate
        jnc .done
.full:  mov ax, 0x8009
        jmp .fail
.invalid:
        mov ax, 0x8002
.fail:  pop edx
        pop ecx
        pop edi
        pop esi
        stc
        retf
.done:  mov ebx, eax                    ; eax = linear address: DS = its 64 KiB block, BX = offset in it
        shr eax, 4
        and ax, 0xF000
        mov ds, ax
        and ebx, 0xFFFF
        xor ax, ax
        pop edx
        pop ecx
        pop edi
        pop esi
        clc
        retf

; CS:BX -> {next, limit}; ECX = length, ESI = alignment mask. CF clear: EAX = the allocated address.
allocate:
        mov eax, [cs:bx]
        add eax, esi
        not esi
        and eax, esi
        not esi
        mov edx, eax
        add edx, ecx
        cmp edx, [cs:bx + 4]
        ja .none
        mov [cs:bx], edx
        clc
        ret
.none:  stc
        ret

; INT 15h functions nobody serves: CF set, AH = 86h (function not supported).
int15_default:
        push bp
        mov bp, sp
        or word [bp + 6], 1
        pop bp
        mov ah, 0x86
        iret

default_interrupt:
        iret

halt:   hlt
        jmp halt

; ------------------------------------------------------------------------------------------------
        align 16
DISPATCHER_OFFSET equ dispatcher - $$
TABLE_LENGTH      equ table_end - table
TABLE_SUM         equ 0x24 + 0x45 + 0x46 + 0x49 + TABLE_LENGTH + 1 + 7 + 0xF0 + (DISPATCHER_OFFSET & 0xFF) + (DISPATCHER_OFFSET >> 8)
table:
        dd 0x24454649                   ; Signature: the bytes 'I' 'F' 'E' '$'
        db (0x100 - (TABLE_SUM & 0xFF)) & 0xFF  ; TableChecksum: the table's bytes sum to 0
        db TABLE_LENGTH                 ; TableLength
        db 1, 0                         ; EfiMajorRevision, EfiMinorRevision
        db 7, 0                         ; TableMajorRevision, TableMinorRevision
        dw 0                            ; Reserved
        dw 0xF000                       ; Compatibility16CallSegment
        dw DISPATCHER_OFFSET            ; Compatibility16CallOffset
        dw 0, 0                         ; PnPInstallationCheckSegment, Offset
        dd 0                            ; EfiSystemTable
        dd 0                            ; OemIdStringPointer
        dd 0                            ; AcpiRsdPtrPointer
        dw 0                            ; OemRevision
        dd 0, 0                         ; E820Pointer, E820Length
        dd 0, 0                         ; IrqRoutingTablePointer, IrqRoutingTableLength
        dd 0, 0                         ; MpTablePtr, MpTableLength
        dw 0, 0                         ; OemIntSegment, OemIntOffset
        dw 0, 0                         ; Oem32Segment, Oem32Offset
        dw 0, 0                         ; Oem16Segment, Oem16Offset
        dw 0, 0                         ; TpmSegment, TpmOffset
        dd 0                            ; IbvPointer
        dd 0                            ; PciExpressBase
        db 0                            ; LastPciBus
table_end:

        times 0xFFF0 - ($ - $$) db 0
reset:  jmp 0xF000:halt                 ; FFFF0h
        db '12/22/26'
        db 0
        db 0xFC                         ; model byte
        db 0
